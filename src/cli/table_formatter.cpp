/*
 * Renders module reports as text for people and writes them to the shared Output. report() picks a
 * layout by the type of the report's content: register tables and difference tables go out as
 * blocks, one-line results and watch rows as plain lines, and failures without content print
 * nothing. Scan hits are the exception: they gather in scan_ until finish() sorts and prints them
 * as one table, so finish() has to follow the last report. Register tables are built from lines
 * kept since the previous module, so that a fleet with nearly equal registers formats little anew.
 */
#include "formatter.h"

#include "messages.h"

#include <type_traits>

namespace korvel::cli {
namespace {

using namespace client;

template <typename> inline constexpr bool kAlwaysFalse = false;

class TableFormatter : public Formatter {
public:
    TableFormatter(Output& out, bool several) : out_(out), several_(several) {}

    void report(const Report& report) override {
        // A block under the module's heading when several modules share the output, or a line
        // that names its module itself.
        auto block = [&](const std::string& body) {
            // With one module the body goes out bare; with several the heading, the body and the
            // closing newline go out in a single write.
            if (!several_)
                out_.write(body);
            else
                out_.write("== " + where(report.target) + " ==\n" + body + '\n');
        };
        auto line = [&](const std::string& text) { out_.write(text); };
        std::visit(
            [&](const auto& content) {
                using T = std::decay_t<decltype(content)>;
                if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, Outage> ||
                              std::is_same_v<T, Back>) {
                    // A failure is said on stderr; nothing to show here.
                } else if constexpr (std::is_same_v<T, ReadValues>) {
                    block(readTable(content.registers));
                } else if constexpr (std::is_same_v<T, Written>) {
                    block(registerTable(rowsOfFrames(content.frames)));
                } else if constexpr (std::is_same_v<T, Backup>) {
                    // An empty file name means the backup itself goes to stdout, so the document
                    // is written untouched, with no heading even when several modules share the
                    // output. With a file, the line about saving appears only when the report is
                    // ok.
                    if (content.file.empty())
                        line(content.document);
                    else if (report.ok())
                        line("Saved registers 0..254 of " + where(report.target) + " to " +
                             content.file + '\n');
                } else if constexpr (std::is_same_v<T, Restored>) {
                    const std::size_t registers = registerCount(content.frames);
                    const std::size_t frames = content.frames.size();
                    line("Restored " + std::to_string(registers) +
                         (registers == 1 ? " register in " : " registers in ") +
                         std::to_string(frames) + (frames == 1 ? " frame to " : " frames to ") +
                         where(report.target) + "; read back and verified.\n");
                } else if constexpr (std::is_same_v<T, Unverified>) {
                    block(differenceTable(content.differences, kRestoreSides));
                } else if constexpr (std::is_same_v<T, Differences>) {
                    if (content.differences.empty())
                        line("No differences between " + where(report.target) + " and " +
                             content.file + ".\n");
                    else
                        block(differenceTable(content.differences, kDiffSides));
                } else if constexpr (std::is_same_v<T, Found>) {
                    // Held back rather than printed, because the column widths depend on every hit
                    // and the reports need not come in target order. The index kept beside the
                    // cells restores that order in finish().
                    scan_.emplace_back(report.index,
                                       std::vector<std::string>{report.target.host,
                                                                std::to_string(report.target.port),
                                                                content.version, content.text});
                } else if constexpr (std::is_same_v<T, DryRun>) {
                    std::string text;
                    // The frames are joined first, so that a command of several frames still gets
                    // one block and one heading.
                    for (const Frame& frame : content.frames)
                        text += messages::kSendPrefix + hexDump(frame) + '\n';
                    block(text);
                } else if constexpr (std::is_same_v<T, Polled>) {
                    const std::string time = watchTime(content.when);
                    const std::vector<Row> rows =
                        rowsOf(content.registers.start, content.registers.values);
                    std::vector<std::vector<std::string>> lines;
                    // Each k is a position in the range that was read, not a register address:
                    // with a start of 100, k = 3 is register 103. The same k indexes rows and,
                    // when there is one, previous.
                    for (const std::size_t k : content.changed) {
                        std::vector<std::string> cells = {
                            time,          where(report.target), std::to_string(rows[k].address),
                            rows[k].label, rows[k].value,        std::to_string(rows[k].raw)};
                        // previous is empty at a module's first poll, and its rows then have one
                        // cell fewer.
                        if (!content.previous.empty())
                            cells.push_back("(was " + std::to_string(content.previous[k]) + ")");
                        lines.push_back(std::move(cells));
                    }
                    line(aligned(lines));
                } else {
                    // The condition depends on T, so it fails the build only when a content type
                    // reaches this branch. A type newly added to the variant therefore needs a
                    // branch of its own above.
                    static_assert(kAlwaysFalse<T>, "a content the table does not show");
                }
            },
            report.content);
    }

    void finish() override {
        // Without hits not even the column heading is printed; this is also the way out for
        // operations that are not scans.
        if (scan_.empty())
            return;
        std::stable_sort(scan_.begin(), scan_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::vector<std::string>> lines = {{"host", "port", "version", "text"}};
        for (auto& entry : scan_)
            lines.push_back(std::move(entry.second));
        // The cells have been moved out, so the entries are dropped; a second finish() then prints
        // nothing.
        scan_.clear();
        out_.write(aligned(lines));
    }

private:
    // The last module's lines, each remade where its row changed or the columns' widths did.
    std::string readTable(const Registers& registers) {
        // The cache has to take in this module's registers before changed() is asked, as the flags
        // compare these rows with those of the call before.
        const std::vector<Row>& rows = rows_.rows(registers.start, registers.values);
        const std::vector<bool>& changed = rows_.changed();
        // Widths of unchanged rows stay from the module before; only rows flagged as changed are
        // measured again, yet every row takes part in the column maximum.
        rowWidths_.resize(rows.size());
        Widths widths = {0, 0, 0};
        for (std::size_t k = 0; k < rows.size(); ++k) {
            if (changed[k])
                rowWidths_[k] = widthsOf(rows[k]);
            widen(widths, rowWidths_[k]);
        }
        // Padding depends on the widest cell of a column, so one row can affect the others: when
        // widths go from {3, 10, 5} to {3, 10, 4}, every line is remade although a single row
        // changed.
        const bool all = widths != widths_ || lines_.size() != rows.size();
        widths_ = widths;
        lines_.resize(rows.size());
        std::string table;
        for (std::size_t k = 0; k < rows.size(); ++k) {
            if (all || changed[k])
                lines_[k] = tableLine(rows[k], widths);
            table += lines_[k];
        }
        return table;
    }

    Output& out_;
    bool several_;
    // Scan hits as the report's index and the row's cells.
    std::vector<std::pair<std::size_t, std::vector<std::string>>> scan_;
    RowCache rows_;
    // rowWidths_ and lines_ run parallel to the cached rows, and widths_ is what lines_ were last
    // padded to; the three must be updated together.
    std::vector<Widths> rowWidths_;
    Widths widths_ = {0, 0, 0};
    std::vector<std::string> lines_;
};

} // namespace

std::unique_ptr<Formatter> makeTableFormatter(Output& out, bool several) {
    return std::make_unique<TableFormatter>(out, several);
}

} // namespace korvel::cli
