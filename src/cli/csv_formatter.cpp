/*
 * Writes a run's results as CSV: start() prints the header for scan and watch, and report() turns
 * each module's content into lines. For the other listings the header waits for the first content
 * that has a table. The header goes straight to the output while the lines gather in a string
 * written at the end of report(), so the header comes first. The prefix of each line and the
 * header's leading columns follow the same `several` setting and must stay in step.
 */
#include "formatter.h"

#include <type_traits>

namespace korvel::cli {
namespace {

using namespace client;

// Depends on the template parameter, so the static_assert that uses it fires only if a content
// type reaches the last branch: adding a type without a branch stops the build.
template <typename> inline constexpr bool kAlwaysFalse = false;

// One stream, one table: every content a run can produce maps to the one header of its
// operation (a restore that verified and one that did not share theirs), printed once.
class CsvFormatter : public Formatter {
public:
    CsvFormatter(Output& out, const Layout& layout) : out_(out), layout_(layout) {}

    void start() override {
        // These two can end without a single line, so their header cannot wait for a report. Their
        // columns name host and port already, hence the false.
        if (layout_.listing == Listing::Scan)
            header("host,port,version,text", false);
        else if (layout_.listing == Listing::Watch)
            header("time,host,port,address,label,value,raw,previous", false);
    }

    void report(const Report& report) override {
        // Ends in a comma so it can stand directly before a line; empty with one module, whose
        // table then has no host and port columns.
        const std::string prefix = layout_.several ? csvField(report.target.host) + ',' +
                                                         std::to_string(report.target.port) + ','
                                                   : std::string();
        std::string text;
        // The header even without rows: a script reading the file finds its columns either way.
        auto rows = [&](const char* columns, const std::vector<std::string>& lines) {
            header(columns, layout_.several);
            for (const std::string& line : lines)
                text += prefix + line + "\r\n";
        };
        std::visit(
            [&](const auto& content) {
                using T = std::decay_t<decltype(content)>;
                // These have no place in the table: they add no line and do not trigger the
                // header.
                if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, Outage> ||
                              std::is_same_v<T, Back>) {
                } else if constexpr (std::is_same_v<T, ReadValues>) {
                    rows(kRegisterColumns, readLines(content.registers));
                } else if constexpr (std::is_same_v<T, Written>) {
                    rows(kRegisterColumns, registerLines(rowsOfFrames(content.frames)));
                } else if constexpr (std::is_same_v<T, Backup>) {
                    // Without a file name the document itself is the output, so it goes out as it
                    // is, with no header, prefix or quoting. A backup saved to a file yields a
                    // line with its name, but only if the report is ok.
                    if (content.file.empty())
                        text += content.document;
                    else if (report.ok())
                        rows("file", {csvField(content.file)});
                } else if constexpr (std::is_same_v<T, Restored>) {
                    // A verified restore has no differences to pass, so the list is empty; the
                    // unverified case below passes its own and shares the columns.
                    rows(kRestoreColumns, readBackLines(readBack(content.frames, {})));
                } else if constexpr (std::is_same_v<T, Unverified>) {
                    rows(kRestoreColumns,
                         readBackLines(readBack(content.frames, content.differences)));
                } else if constexpr (std::is_same_v<T, Differences>) {
                    std::vector<std::string> lines;
                    for (const Difference& d : content.differences) {
                        // Both values are formatted by the rules of the same address, so the label
                        // can come from either row.
                        const Row e = rowOf(d.address, d.expected), a = rowOf(d.address, d.actual);
                        lines.push_back(std::to_string(d.address) + ',' + csvField(e.label) + ',' +
                                        csvField(e.value) + ',' + csvField(a.value) + ',' +
                                        std::to_string(d.expected) + ',' +
                                        std::to_string(d.actual));
                    }
                    rows("address,label,file,module,file_raw,module_raw", lines);
                } else if constexpr (std::is_same_v<T, Found>) {
                    // Bypasses rows(): start() has printed the header, and host and port belong to
                    // each line even with one module.
                    text += csvField(report.target.host) + ',' +
                            std::to_string(report.target.port) + ',' + csvField(content.version) +
                            ',' + csvField(content.text) + "\r\n";
                } else if constexpr (std::is_same_v<T, DryRun>) {
                    std::vector<std::string> lines;
                    for (const Frame& frame : content.frames)
                        lines.push_back(hexField(frame));
                    rows("frame", lines);
                } else if constexpr (std::is_same_v<T, Polled>) {
                    // Taken once, so all the lines of one poll carry the same time.
                    const std::string time = watchTime(content.when);
                    const std::vector<Row> all =
                        rowsOf(content.registers.start, content.registers.values);
                    // `k` is a position within the polled range, not a register address, and
                    // indexes the rows and the previous values alike. An empty `previous` leaves
                    // the last column blank, so a missing old value is not mistaken for 0.
                    for (const std::size_t k : content.changed)
                        text += time + ',' + csvField(report.target.host) + ',' +
                                std::to_string(report.target.port) + ',' +
                                std::to_string(all[k].address) + ',' + csvField(all[k].label) +
                                ',' + csvField(all[k].value) + ',' + std::to_string(all[k].raw) +
                                ',' +
                                (content.previous.empty() ? std::string()
                                                          : std::to_string(content.previous[k])) +
                                "\r\n";
                } else {
                    static_assert(kAlwaysFalse<T>, "a content CSV does not show");
                }
            },
            report.content);
        out_.write(text);
    }

private:
    // The names must keep the order in which registerLine() joins its fields; likewise the restore
    // columns and readBackLines().
    static constexpr const char* kRegisterColumns = "address,label,value,raw";
    static constexpr const char* kRestoreColumns =
        "address,label,written,read,written_raw,read_raw";

    static std::string registerLine(const Row& row) {
        return std::to_string(row.address) + ',' + csvField(row.label) + ',' +
               csvField(row.value) + ',' + std::to_string(row.raw);
    }

    static std::vector<std::string> registerLines(const std::vector<Row>& rows) {
        std::vector<std::string> lines;
        for (const Row& row : rows)
            lines.push_back(registerLine(row));
        return lines;
    }

    // The last module's lines, each remade where its row changed.
    const std::vector<std::string>& readLines(const Registers& registers) {
        // rows() must run before changed() is asked, since the marks are used for the rows it has
        // just returned.
        const std::vector<Row>& rows = rows_.rows(registers.start, registers.values);
        // Keeps the lines already there, so an unmarked row reuses its text from the last call. A
        // new line starts empty and is filled only if its row is marked as changed.
        lines_.resize(rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k)
            if (rows_.changed()[k])
                lines_[k] = registerLine(rows[k]);
        // A reference to the member, good until the next call; report() copies the lines into its
        // text at once.
        return lines_;
    }

    static std::vector<std::string> readBackLines(const std::vector<ReadBack>& rows) {
        std::vector<std::string> lines;
        // The value read back is a bare number, so rowOf() formats it by its address to match the
        // written one; the raw pair follows for exact comparison.
        for (const ReadBack& row : rows)
            lines.push_back(std::to_string(row.written.address) + ',' +
                            csvField(row.written.label) + ',' + csvField(row.written.value) + ',' +
                            csvField(rowOf(row.written.address, row.read).value) + ',' +
                            std::to_string(row.written.raw) + ',' + std::to_string(row.read));
        return lines;
    }

    void header(const std::string& columns, bool withModule) {
        // Later calls print nothing whatever columns they pass, so a run over many modules gets
        // one header.
        if (shown_)
            return;
        shown_ = true;
        // The mark goes with the table, never in front of a backup's document.
        out_.write((layout_.bom ? "\xEF\xBB\xBF" : "") +
                   std::string(withModule ? "host,port," : "") + columns + "\r\n");
    }

    // Held by reference, so the output must outlive the formatter.
    Output& out_;
    Layout layout_;
    bool shown_ = false;
    // Works in step with `lines_`: line k is the text of row k as last read, so the two must be
    // updated together.
    RowCache rows_;
    std::vector<std::string> lines_;
};

} // namespace

std::unique_ptr<Formatter> makeCsvFormatter(Output& out, const Layout& layout) {
    return std::make_unique<CsvFormatter>(out, layout);
}

} // namespace korvel::cli
