/*
 * Turns typed reports into a table, CSV or JSON and carries the text to stdout. makeFormatter()
 * picks the formatter; start() comes before the reports, report() takes them one by one, and
 * finish() comes after, when the scan table is printed. rowOf() and rowsOf() make the rows all
 * three formats show, and RowCache lets a formatter reuse those of the module before. Output
 * gathers the text and writes it in larger pieces, remembering an error or interruption;
 * endOfRun() flushes the rest and settles the exit code.
 */
#include "output.h"

#include "grid_cells.h"
#include "messages.h"
#include "times.h"
#include "unicode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <type_traits>

#ifdef _WIN32
#include "console.h"
#else
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvel::cli {
namespace {

using namespace client;

// High and low halves of a UTF-16 surrogate pair: rowsOf() joins a high one with the low one in
// the next register.
bool isHigh(std::uint16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool isLow(std::uint16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Columns line up by characters, not bytes: the labels hold Polish letters.
std::size_t width(const std::string& utf8) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so leaving them out counts code
    // points: ł is two bytes and one column.
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// A control character read from a text register would break a table's lines and columns: it
// is shown by its Unicode picture (LF as ␊), as a terminal cannot show the thing itself.
std::string visible(const std::string& utf8) {
    if (std::none_of(utf8.begin(), utf8.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return utf8;
    std::string shown;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes of multi-byte characters are 0x80 and above, so they never match here and are
        // copied.
        if (byte < 0x20 || byte == 0x7F) {
            // U+2400 to U+241F picture the codes 0 to 0x1F in order, and U+2421 pictures DEL. All
            // take three UTF-8 bytes: LF becomes U+240A, which is E2 90 8A.
            const unsigned picture = byte == 0x7F ? 0x2421 : 0x2400 + byte;
            shown += static_cast<char>(0xE0 | picture >> 12);
            shown += static_cast<char>(0x80 | (picture >> 6 & 0x3F));
            shown += static_cast<char>(0x80 | (picture & 0x3F));
        } else {
            shown += c;
        }
    }
    return shown;
}

// Pads by width(), not by size. The min() holds the unsigned subtraction at zero, so text wider
// than the column comes back whole and unpadded.
std::string padded(const std::string& text, std::size_t to) {
    return text + std::string(to - std::min(to, width(text)), ' ');
}

using Widths = std::array<std::size_t, 3>;

// Address, label and value; raw is the last column and needs no width. The value is measured after
// visible(), the form in which tableLine() prints it.
Widths widthsOf(const Row& row) {
    return {std::to_string(row.address).size(), width(row.label), width(visible(row.value))};
}

void widen(Widths& widths, const Widths& row) {
    for (std::size_t c = 0; c < widths.size(); ++c)
        widths[c] = std::max(widths[c], row[c]);
}

// The address is set to the right and the rest to the left: 7 in a column of three gets two blanks
// before it. widths must already cover this row, as the first subtraction has no guard against
// wrapping.
std::string tableLine(const Row& row, const Widths& widths) {
    const std::string address = std::to_string(row.address);
    return std::string(widths[0] - address.size(), ' ') + address + "  " +
           padded(row.label, widths[1]) + "  " + padded(visible(row.value), widths[2]) + "  " +
           std::to_string(row.raw) + '\n';
}

std::string registerTable(const std::vector<Row>& rows) {
    Widths widths = {0, 0, 0};
    for (const Row& row : rows)
        widen(widths, widthsOf(row));
    std::string out;
    for (const Row& row : rows)
        out += tableLine(row, widths);
    return out;
}

// The rows of one module's registers after another's. A fleet's modules mostly hold the same
// values, and making every row afresh for thousands of modules costs more than their exchanges:
// only a register whose value changed gets its row made again, and the formatters remake only
// what shows a changed row.
class RowCache {
public:
    // The rows for registers start.. holding `values`, as rowsOf makes them.
    const std::vector<Row>& rows(int start, const std::vector<std::uint16_t>& values) {
        // The flags tell of this call alone. A caller that keeps something made from a row has to
        // read changed() after each call, or it would miss a change.
        changed_.assign(values.size(), false);
        // Another range or length leaves nothing to compare place by place. The start of -1 brings
        // the first call here too.
        if (start != start_ || values.size() != values_.size()) {
            remakeAll(start, values);
            return rows_;
        }
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (values[k] == values_[k])
                continue;
            // A text register's row may show its neighbour's half of a character.
            if (registerInfo(start + static_cast<int>(k)).format == CellFormat::Character) {
                // This also replaces rows the loop has already patched and flags every row, so
                // stopping halfway leaves nothing half done.
                remakeAll(start, values);
                return rows_;
            }
            // Row, value and flag change together: after {5, 7, 9}, the values {5, 8, 9} remake
            // row 1 and set only changed_[1].
            rows_[k] = rowOf(start + static_cast<int>(k), values[k]);
            values_[k] = values[k];
            changed_[k] = true;
        }
        return rows_;
    }
    // Which rows the last call made again.
    const std::vector<bool>& changed() const { return changed_; }

private:
    void remakeAll(int start, const std::vector<std::uint16_t>& values) {
        start_ = start;
        values_ = values;
        rows_ = rowsOf(start, values);
        changed_.assign(values.size(), true);
    }

    int start_ = -1;
    std::vector<std::uint16_t> values_;
    std::vector<Row> rows_;
    std::vector<bool> changed_;
};

// Rows of every register a write or restore sent, in order.
std::vector<Row> rowsOfFrames(const std::vector<Registers>& frames) {
    // The frames go through rowsOf() one at a time, so a character whose halves lie in two frames
    // is not joined.
    std::vector<Row> rows;
    for (const Registers& frame : frames)
        for (Row& row : rowsOf(frame.start, frame.values))
            rows.push_back(std::move(row));
    return rows;
}

std::size_t registerCount(const std::vector<Registers>& frames) {
    std::size_t n = 0;
    for (const Registers& frame : frames)
        n += frame.values.size();
    return n;
}

// A restore's registers beside what was read back: what it wrote, unless the read-back differed.
struct ReadBack {
    Row written;
    std::uint16_t read = 0;
};

std::vector<ReadBack> readBack(const std::vector<Registers>& frames,
                               const std::vector<Difference>& differences) {
    // Differences are looked up by address. An address without one was read back as written: with
    // 5 sent to registers 10 and 11 and a difference of 0 at 10, the rows read 0 and 5.
    std::map<int, std::uint16_t> actual;
    for (const Difference& d : differences)
        actual[d.address] = d.actual;
    std::vector<ReadBack> rows;
    for (Row& row : rowsOfFrames(frames)) {
        const auto found = actual.find(row.address);
        const std::uint16_t read = found == actual.end() ? row.raw : found->second;
        rows.push_back({std::move(row), read});
    }
    return rows;
}

std::string hexField(const Frame& frame) {
    // The log's hex has a blank after every byte; a field ends at its last byte.
    std::string hex = hexDump(frame);
    // pop_back() on an empty string is undefined, so an empty dump is left alone.
    if (!hex.empty())
        hex.pop_back();
    return hex;
}

// The two sides of differences: a diff's file and module, a restore's written and read.
struct Sides {
    // The words serve as column headings in the table and as keys in JSON, there also with Raw
    // added, so changing one changes the JSON output as well.
    const char* expected;
    const char* actual;
};
constexpr Sides kDiffSides{"file", "module"};
constexpr Sides kRestoreSides{"written", "read"};

std::string differenceTable(const std::vector<Difference>& differences, Sides sides) {
    std::vector<std::vector<std::string>> lines = {
        {"address", "label", sides.expected, sides.actual}};
    for (const Difference& d : differences) {
        // The label depends on the address alone, so either row can give it. A cell shows the
        // readable value, then the register's number in brackets.
        const Row e = rowOf(d.address, d.expected), a = rowOf(d.address, d.actual);
        lines.push_back({std::to_string(d.address), e.label,
                         e.value + " (" + std::to_string(d.expected) + ")",
                         a.value + " (" + std::to_string(d.actual) + ")"});
    }
    return aligned(lines);
}

std::string watchTime(std::chrono::system_clock::time_point when) {
    return utcTime(when, true);
}

// Keeps the static_asserts below dependent on T, so they are checked when a branch is
// instantiated: adding a content type to the variant then fails to build until all three
// formatters handle it.
template <typename> inline constexpr bool kAlwaysFalse = false;

// Tables for people: blocks under a heading, single sentences, or a scan's list. Scan answers are
// the one content held back, until finish(), as their columns need the widths of all rows.
class TableFormatter : public Formatter {
public:
    TableFormatter(Output& out, bool several) : out_(out), several_(several) {}

    void report(const Report& report) override {
        // A block under the module's heading when several modules share the output, or a line
        // that names its module itself.
        auto block = [&](const std::string& body) {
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
                    // Reads take the cached path; writes below build their table afresh and leave
                    // the caches alone.
                    block(readTable(content.registers));
                } else if constexpr (std::is_same_v<T, Written>) {
                    block(registerTable(rowsOfFrames(content.frames)));
                } else if constexpr (std::is_same_v<T, Backup>) {
                    // Without a file name the document itself is the output. With one, a save that
                    // failed shows nothing here.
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
                    // Answers may come out of order, so the report's index is kept beside the
                    // cells for the sort in finish().
                    scan_.emplace_back(report.index,
                                       std::vector<std::string>{report.target.host,
                                                                std::to_string(report.target.port),
                                                                content.version, content.text});
                } else if constexpr (std::is_same_v<T, DryRun>) {
                    std::string text;
                    for (const Frame& frame : content.frames)
                        text += messages::kSendPrefix + hexDump(frame) + '\n';
                    block(text);
                } else if constexpr (std::is_same_v<T, Polled>) {
                    const std::string time = watchTime(content.when);
                    const std::vector<Row> rows =
                        rowsOf(content.registers.start, content.registers.values);
                    std::vector<std::vector<std::string>> lines;
                    // changed holds places in the register list, not addresses; they index rows
                    // and previous alike. Place 2 of a watch from register 40 is address 42.
                    for (const std::size_t k : content.changed) {
                        std::vector<std::string> cells = {
                            time,          where(report.target), std::to_string(rows[k].address),
                            rows[k].label, rows[k].value,        std::to_string(rows[k].raw)};
                        // Without earlier values there is nothing to name, so the line ends one
                        // cell sooner; aligned() takes lines of any length.
                        if (!content.previous.empty())
                            cells.push_back("(was " + std::to_string(content.previous[k]) + ")");
                        lines.push_back(std::move(cells));
                    }
                    line(aligned(lines));
                } else {
                    static_assert(kAlwaysFalse<T>, "a content the table does not show");
                }
            },
            report.content);
    }

    void finish() override {
        // A scan nothing answered prints no headings either, and neither does a run that was no
        // scan.
        if (scan_.empty())
            return;
        std::stable_sort(scan_.begin(), scan_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::vector<std::string>> lines = {{"host", "port", "version", "text"}};
        for (auto& entry : scan_)
            lines.push_back(std::move(entry.second));
        // The cells were moved out; clearing makes a second finish() print nothing.
        scan_.clear();
        out_.write(aligned(lines));
    }

private:
    // The last module's lines, each remade where its row changed or the columns' widths did.
    std::string readTable(const Registers& registers) {
        const std::vector<Row>& rows = rows_.rows(registers.start, registers.values);
        const std::vector<bool>& changed = rows_.changed();
        // rowWidths_ and lines_ hold the last module's results by row. They stay right because
        // this is the one place that asks rows_, so no change is missed.
        rowWidths_.resize(rows.size());
        Widths widths = {0, 0, 0};
        for (std::size_t k = 0; k < rows.size(); ++k) {
            if (changed[k])
                rowWidths_[k] = widthsOf(rows[k]);
            // All rows count, not just changed ones, as the widest row may have become narrower.
            widen(widths, rowWidths_[k]);
        }
        // New widths move the columns. If the longest value grows from 3 to 4 characters, all
        // lines are made again; if the widths hold, the unchanged lines are reused.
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
    std::vector<std::pair<std::size_t, std::vector<std::string>>> scan_;
    RowCache rows_;
    std::vector<Widths> rowWidths_;
    Widths widths_ = {0, 0, 0};
    std::vector<std::string> lines_;
};

// One stream, one table: every content a run can produce maps to the one header of its
// operation (a restore that verified and one that did not share theirs), printed once.
class CsvFormatter : public Formatter {
public:
    CsvFormatter(Output& out, const Layout& layout) : out_(out), layout_(layout) {}

    // Scan and watch get their header before the first result, so an empty run still has its
    // columns. Their headers name host and port themselves, hence the false.
    void start() override {
        if (layout_.listing == Listing::Scan)
            header("host,port,version,text", false);
        else if (layout_.listing == Listing::Watch)
            header("time,host,port,address,label,value,raw,previous", false);
    }

    void report(const Report& report) override {
        // Host and port go in front of a row only when several modules share the output, in step
        // with the columns header() adds.
        const std::string prefix = layout_.several ? csvField(report.target.host) + ',' +
                                                         std::to_string(report.target.port) + ','
                                                   : std::string();
        std::string text;
        // The header even without rows: a script reading the file finds its columns either way.
        auto rows = [&](const char* columns, const std::vector<std::string>& lines) {
            // The header goes straight to the output while the rows wait in text until the end of
            // report(), which puts it first.
            header(columns, layout_.several);
            for (const std::string& line : lines)
                text += prefix + line + "\r\n";
        };
        std::visit(
            [&](const auto& content) {
                using T = std::decay_t<decltype(content)>;
                if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, Outage> ||
                              std::is_same_v<T, Back>) {
                } else if constexpr (std::is_same_v<T, ReadValues>) {
                    rows(kRegisterColumns, readLines(content.registers));
                } else if constexpr (std::is_same_v<T, Written>) {
                    rows(kRegisterColumns, registerLines(rowsOfFrames(content.frames)));
                } else if constexpr (std::is_same_v<T, Backup>) {
                    // A backup's document goes out raw, without header, prefix or byte-order mark.
                    if (content.file.empty())
                        text += content.document;
                    else if (report.ok())
                        rows("file", {csvField(content.file)});
                } else if constexpr (std::is_same_v<T, Restored>) {
                    // No differences: readBack() then gives the written value as the read one in
                    // every row, and the columns match those of a restore that did not verify.
                    rows(kRestoreColumns, readBackLines(readBack(content.frames, {})));
                } else if constexpr (std::is_same_v<T, Unverified>) {
                    rows(kRestoreColumns,
                         readBackLines(readBack(content.frames, content.differences)));
                } else if constexpr (std::is_same_v<T, Differences>) {
                    std::vector<std::string> lines;
                    for (const Difference& d : content.differences) {
                        const Row e = rowOf(d.address, d.expected), a = rowOf(d.address, d.actual);
                        lines.push_back(std::to_string(d.address) + ',' + csvField(e.label) + ',' +
                                        csvField(e.value) + ',' + csvField(a.value) + ',' +
                                        std::to_string(d.expected) + ',' +
                                        std::to_string(d.actual));
                    }
                    rows("address,label,file,module,file_raw,module_raw", lines);
                } else if constexpr (std::is_same_v<T, Found>) {
                    // The scan header already has host and port, so the row writes them itself;
                    // rows() would put them in front again when several modules run.
                    text += csvField(report.target.host) + ',' +
                            std::to_string(report.target.port) + ',' + csvField(content.version) +
                            ',' + csvField(content.text) + "\r\n";
                } else if constexpr (std::is_same_v<T, DryRun>) {
                    std::vector<std::string> lines;
                    for (const Frame& frame : content.frames)
                        lines.push_back(hexField(frame));
                    rows("frame", lines);
                } else if constexpr (std::is_same_v<T, Polled>) {
                    const std::string time = watchTime(content.when);
                    const std::vector<Row> all =
                        rowsOf(content.registers.start, content.registers.values);
                    // An empty last field stands for a missing earlier value, so the row keeps its
                    // eight fields.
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
    // These names follow the field order of registerLine() and readBackLines(); change both sides
    // together.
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
        const std::vector<Row>& rows = rows_.rows(registers.start, registers.values);
        // A line depends on its row alone, with no widths shared, so the flags are enough. A
        // change in the number of rows has set them all.
        lines_.resize(rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k)
            if (rows_.changed()[k])
                lines_[k] = registerLine(rows[k]);
        return lines_;
    }

    static std::vector<std::string> readBackLines(const std::vector<ReadBack>& rows) {
        std::vector<std::string> lines;
        for (const ReadBack& row : rows)
            lines.push_back(std::to_string(row.written.address) + ',' +
                            csvField(row.written.label) + ',' + csvField(row.written.value) + ',' +
                            csvField(rowOf(row.written.address, row.read).value) + ',' +
                            std::to_string(row.written.raw) + ',' + std::to_string(row.read));
        return lines;
    }

    void header(const std::string& columns, bool withModule) {
        if (shown_)
            return;
        shown_ = true;
        // The mark goes with the table, never in front of a backup's document.
        out_.write((layout_.bom ? "\xEF\xBB\xBF" : "") +
                   std::string(withModule ? "host,port," : "") + columns + "\r\n");
    }

    Output& out_;
    Layout layout_;
    bool shown_ = false;
    RowCache rows_;
    std::vector<std::string> lines_;
};

// One JSON object a line, so a reader can take a module's result as soon as its line is complete.
// list_, kept_ and rows_ carry the register list over to the next module.
class JsonFormatter : public Formatter {
public:
    explicit JsonFormatter(Output& out) : out_(out) {}

    void report(const Report& report) override {
        using Json = nlohmann::ordered_json;
        auto base = [&] {
            Json line;
            line["host"] = report.target.host;
            line["port"] = report.target.port;
            line["ok"] = report.ok();
            // error and reason stand only in a line whose ok is false; error is the fixed name
            // from the outcome table, reason the text of this report.
            if (!report.ok()) {
                line["error"] = info(report.kind).name;
                line["reason"] = report.reason;
            }
            return line;
        };
        auto differences = [](const std::vector<Difference>& list, Sides sides) {
            Json array = Json::array();
            for (const Difference& d : list) {
                const Row e = rowOf(d.address, d.expected), a = rowOf(d.address, d.actual);
                array.push_back({{"address", d.address},
                                 {"label", e.label},
                                 {sides.expected, e.value},
                                 {sides.actual, a.value},
                                 {std::string(sides.expected) + "Raw", d.expected},
                                 {std::string(sides.actual) + "Raw", d.actual}});
            }
            return array;
        };
        std::string text;
        auto emit = [&](const Json& line) {
            std::string dumped = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            dumped += '\n';
            if (text.empty())
                text = std::move(dumped);
            else
                text += dumped;
        };
        // The register list goes into the line for its dump and comes back out, kept for the
        // next module.
        auto withRegisters = [&](Json line, const std::vector<Row>& rows) {
            // The list moves out of list_ into the line and back after the dump, so it is never
            // copied. An exception in between leaves list_ null, which registerList() answers by
            // building it anew.
            line["registers"] = std::move(registerList(rows));
            emit(line);
            list_ = std::move(line["registers"]);
        };
        std::visit(
            [&](const auto& content) {
                using T = std::decay_t<decltype(content)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    emit(base());
                } else if constexpr (std::is_same_v<T, ReadValues>) {
                    withRegisters(base(),
                                  rows_.rows(content.registers.start, content.registers.values));
                } else if constexpr (std::is_same_v<T, Written> || std::is_same_v<T, Restored>) {
                    withRegisters(base(), rowsOfFrames(content.frames));
                } else if constexpr (std::is_same_v<T, Backup>) {
                    if (content.file.empty()) {
                        text += content.document;
                    } else {
                        Json line = base();
                        if (report.ok())
                            line["file"] = content.file;
                        emit(line);
                    }
                } else if constexpr (std::is_same_v<T, Unverified>) {
                    Json line = base();
                    line["differences"] = differences(content.differences, kRestoreSides);
                    emit(line);
                } else if constexpr (std::is_same_v<T, Differences>) {
                    Json line = base();
                    line["differences"] = differences(content.differences, kDiffSides);
                    emit(line);
                } else if constexpr (std::is_same_v<T, Found>) {
                    Json line = base();
                    line["version"] = content.version;
                    line["text"] = content.text;
                    emit(line);
                } else if constexpr (std::is_same_v<T, DryRun>) {
                    Json line = base();
                    line["dryRun"] = true;
                    Json frames = Json::array();
                    for (const Frame& frame : content.frames)
                        frames.push_back(hexField(frame));
                    line["frames"] = std::move(frames);
                    emit(line);
                } else if constexpr (std::is_same_v<T, Polled>) {
                    const std::string time = watchTime(content.when);
                    const std::vector<Row> rows =
                        rowsOf(content.registers.start, content.registers.values);
                    for (const std::size_t k : content.changed) {
                        // A line for each changed register, with no ok key: a watch's failures
                        // come as Outage lines instead.
                        Json line;
                        line["time"] = time;
                        line["host"] = report.target.host;
                        line["port"] = report.target.port;
                        line["address"] = rows[k].address;
                        line["label"] = rows[k].label;
                        line["value"] = rows[k].value;
                        line["raw"] = rows[k].raw;
                        line["previous"] =
                            content.previous.empty() ? Json(nullptr) : Json(content.previous[k]);
                        emit(line);
                    }
                } else if constexpr (std::is_same_v<T, Outage>) {
                    Json line;
                    line["time"] = watchTime(content.when);
                    line["host"] = report.target.host;
                    line["port"] = report.target.port;
                    line["ok"] = false;
                    line["error"] = info(report.kind).name;
                    line["reason"] = report.reason;
                    emit(line);
                } else if constexpr (std::is_same_v<T, Back>) {
                    Json line;
                    line["time"] = watchTime(content.when);
                    line["host"] = report.target.host;
                    line["port"] = report.target.port;
                    line["event"] = "back";
                    emit(line);
                } else {
                    static_assert(kAlwaysFalse<T>, "a content JSON does not show");
                }
            },
            report.content);
        out_.write(text);
    }

private:
    using Json = nlohmann::ordered_json;

    // The rows as JSON objects, kept from one module to the next with only the rows whose value
    // changed made again: a fleet's modules mostly hold the same settings, and building every
    // row afresh for thousands of modules costs more than their exchanges.
    Json& registerList(const std::vector<Row>& rows) {
        // Starts over on the first call, when list_ is null, and when the number of rows differs;
        // otherwise list_ and kept_ match index by index.
        if (!list_.is_array() || kept_.size() != rows.size()) {
            list_ = Json::array();
            kept_.clear();
        }
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const Row& row = rows[k];
            if (k == kept_.size()) {
                list_.push_back(rowObject(row));
                kept_.push_back(row);
                continue;
            }
            Row& was = kept_[k];
            if (was.address != row.address || was.label != row.label) {
                list_[k] = rowObject(row);
            } else if (was.raw != row.raw || was.value != row.value) {
                list_[k]["value"] = row.value;
                list_[k]["raw"] = row.raw;
            } else {
                continue;
            }
            // Both changed cases end here, so the next module is compared with what list_ now
            // holds.
            was = row;
        }
        return list_;
    }

    static Json rowObject(const Row& row) {
        return {
            {"address", row.address}, {"label", row.label}, {"value", row.value}, {"raw", row.raw}};
    }

    Json list_;
    std::vector<Row> kept_;
    RowCache rows_;
    Output& out_;
};

#ifndef _WIN32
// A regular file, or the null device a benchmark or a cron job sends the output to.
bool stdoutNeverBlocks() {
    struct stat out {};
    // If stdout cannot be examined, the answer is no, and flush() polls before each piece.
    if (::fstat(STDOUT_FILENO, &out) != 0)
        return false;
    if (S_ISREG(out.st_mode))
        return true;
    struct stat null {};
    // The device numbers are compared, as a terminal is a character device too and can block.
    return S_ISCHR(out.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           out.st_rdev == null.st_rdev;
}
#endif

} // namespace

std::string where(const client::Target& target) {
    return target.host + ":" + std::to_string(target.port);
}

std::unique_ptr<Formatter> makeFormatter(const Layout& layout, Output& out) {
    switch (layout.format) {
    case Format::Csv: return std::make_unique<CsvFormatter>(out, layout);
    case Format::Json: return std::make_unique<JsonFormatter>(out);
    case Format::Table: break;
    }
    return std::make_unique<TableFormatter>(out, layout.several);
}

int endOfRun(Ending ending, Output& out) {
    out.flush();
    // A signal decides the exit code before the output is judged, so an interrupted run is not
    // reported as a write error.
    if (ending.signal != 0)
        return exitForSignal(ending.signal);
    // Output may bypass the C and C++ streams, so text printed through them, as CLI11's help is,
    // needs a flush and check of its own.
    const bool streamed =
        static_cast<bool>(std::cout.flush()) && std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (out.failed() || !streamed) {
        std::cerr << "korvelctl: cannot write the output ("
                  << std::strerror(out.failed() ? out.error() : errno)
                  << "); what the modules answered is lost\n";
        // The higher code wins: 3 becomes 7, while 130 stays.
        return std::max(ending.code, kExitOutputFailed);
    }
    return ending.code;
}

// Shows one register on its own. A character that needs two registers can only be put together by
// rowsOf(), which sees the neighbour.
Row rowOf(int address, std::uint16_t value) {
    // Made once: a fleet's output asks for them for every module.
    static const std::array<std::string, kRegisterCount> labels = [] {
        std::array<std::string, kRegisterCount> all;
        for (int reg = 0; reg < kRegisterCount; ++reg)
            all[static_cast<std::size_t>(reg)] = registerLabel(reg);
        return all;
    }();
    // The grid has no row for them; a list of registers still names them and their number.
    if (registerInfo(address).kind == RegisterKind::Unmapped)
        return {address, kUnmappedLabel, std::to_string(value), value};
    std::u16string shown = cellText(address, value);
    // A character cell holding code 0 shows as empty.
    if (shown.size() == 1 && shown[0] == 0)
        shown.clear();
    return {address, labels.at(static_cast<std::size_t>(address)), toUtf8(shown), value};
}

// One row for each value, in order, even when two registers show one character; RowCache and the
// formatters index rows by register on the strength of that.
std::vector<Row> rowsOf(int start, const std::vector<std::uint16_t>& values) {
    std::vector<Row> rows;
    rows.reserve(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        const int address = start + static_cast<int>(k);
        rows.push_back(rowOf(address, values[k]));
        const bool character = registerInfo(address).format == CellFormat::Character;
        // The bound comes before the read of the next value, so a high half at the end of the list
        // stays alone. In character registers, D83D in 10 and DE00 in 11 give one character,
        // U+1F600, in row 10, and an empty value in row 11.
        if (character && isHigh(values[k]) && k + 1 < values.size() && isLow(values[k + 1]) &&
            registerInfo(address + 1).format == CellFormat::Character) {
            const std::u16string pair = {static_cast<char16_t>(values[k]),
                                         static_cast<char16_t>(values[k + 1])};
            rows.back().value = toUtf8(pair);
            rows.push_back({address + 1, registerLabel(address + 1), {}, values[k + 1]});
            // The low half has its row already; the loop must not add another.
            ++k;
        }
    }
    return rows;
}

std::string aligned(const std::vector<std::vector<std::string>>& lines) {
    std::vector<std::size_t> widths;
    for (const auto& line : lines) {
        // Grows to the longest line, so lines may differ in their number of cells.
        widths.resize(std::max(widths.size(), line.size()));
        for (std::size_t c = 0; c < line.size(); ++c)
            widths[c] = std::max(widths[c], width(visible(line[c])));
    }
    std::string out;
    for (const auto& line : lines) {
        // The last cell of a line is not padded, which leaves no blanks at its end: {a, bb} and
        // {ccc, d} give a, four blanks, bb, then ccc, two blanks, d.
        for (std::size_t c = 0; c < line.size(); ++c)
            out +=
                c + 1 < line.size() ? padded(visible(line[c]), widths[c]) + "  " : visible(line[c]);
        out += '\n';
    }
    return out;
}

bool Output::write(std::string_view text) {
    // After an error or interruption further text is dropped, and the caller learns it from false.
    if (error_ != 0 || interrupted_)
        return false;
    pending_ += text;
    // Past this much the reader gets it now, whatever else is ready.
    constexpr std::size_t kGathered = 64 * 1024;
    // True means taken, not yet written: a failure may show up in a later call or in endOfRun().
    return pending_.size() < kGathered || flush();
}

bool Output::flush() {
    if (error_ != 0 || interrupted_) {
        // What is still gathered can no longer be delivered, as the reader would get text with a
        // gap in it.
        pending_.clear();
        return false;
    }
    // A view into pending_, which must stay untouched until the writing is done.
    std::string_view text = pending_;
#ifdef _WIN32
    // Cleared so that a value found after a failure comes from this write; with none, EIO stands
    // in.
    errno = 0;
    const auto console = korvel::windows::writeConsole(stdout, text);
    if (console == korvel::windows::ConsoleWrite::Failed)
        error_ = EIO;
    else if (console == korvel::windows::ConsoleWrite::NotConsole &&
             (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
              std::fflush(stdout) != 0))
        error_ = errno != 0 ? errno : EIO;
#else
    // A pipe that says it has room takes this much without blocking; a file or the null device
    // takes everything at once, and a poll before each piece of a large output costs more than
    // the rest of a fleet's run.
    constexpr std::size_t kChunk = 4096;
    static const bool neverBlocks = stdoutNeverBlocks();
    const std::size_t chunk = neverBlocks ? text.size() : kChunk;
    // A writer on a thread of its own learns of a signal from abandon(), as no signal reaches it.
    constexpr int kAbandonCheckMs = 100;
    // On a pipe, 10000 bytes go out as 4096, 4096 and 1808 if each write takes all it is offered.
    while (!text.empty()) {
        pollfd ready{STDOUT_FILENO, POLLOUT, 0};
        // The wait is short so that abandoned_ is looked at again and again; once it is set, the
        // poll does not wait at all.
        const int polled =
            neverBlocks ? 1 : ::poll(&ready, 1, abandoned_ ? 0 : kAbandonCheckMs);
        if (polled < 0) {
            // EINTR is not retried: a signal ends the wait on a stalled reader, and it counts as
            // an interruption, not as an error.
            if (errno == EINTR)
                interrupted_ = true;
            else
                error_ = errno;
            break;
        }
        // No room yet. A slow reader is no error, so the loop waits on, unless the run is being
        // abandoned.
        if (polled == 0) {
            if (abandoned_) {
                interrupted_ = true;
                break;
            }
            continue;
        }
        // A reader that has gone makes poll() return as well, and write() then reports EPIPE, as
        // main() ignores SIGPIPE.
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), std::min(text.size(), chunk));
        if (written < 0) {
            if (errno == EAGAIN)
                continue;
            if (errno == EINTR)
                interrupted_ = true;
            else
                error_ = errno;
            break;
        }
        // write() may take less than it was offered; the rest goes in the next round.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
#endif
    // Cleared on failure too, so a part already written is never sent twice.
    pending_.clear();
    return error_ == 0 && !interrupted_;
}

std::string csvField(const std::string& text) {
    // Text without a comma, quote or line end needs no quoting, and an empty field stays empty.
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        // A quote inside is doubled: 5" pipe becomes "5"" pipe".
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

} // namespace korvel::cli
