/*
 * Turns register values into display rows and lays rows out as text. rowOf makes the row of a
 * single register, and rowsOf calls it along a run of consecutive registers, joining characters
 * that span two of them. The table functions work in two passes, first measuring the widest cell
 * of each column and then padding to it. Both passes must see a value in the same form, so control
 * characters are replaced before measuring as well as before printing. Nothing is written out
 * here: the layouts are returned as UTF-8 strings.
 */
#include "rows.h"

#include "grid_cells.h"
#include "times.h"
#include "unicode.h"

#include <algorithm>
#include <map>

namespace korvel::cli {
namespace {

// First half of a UTF-16 surrogate pair; isLow tests for the second. The two ranges don't overlap,
// so one value never passes both tests.
bool isHigh(std::uint16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool isLow(std::uint16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

} // namespace

using namespace client;

std::string where(const client::Target& target) {
    return target.host + ":" + std::to_string(target.port);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "ą" counts as
// 1. Each code point counts as one column, even one a terminal draws wider.
std::size_t width(const std::string& utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string visible(const std::string& utf8) {
    if (std::none_of(utf8.begin(), utf8.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return utf8;
    std::string shown;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            // The pictures lie in the three-byte UTF-8 range: LF (0x0A) gives 0x240A, written as
            // E2 90 8A. Bytes from 0x80 up take the other branch, which keeps multi-byte
            // characters whole.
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

std::string padded(const std::string& text, std::size_t to) {
    // The min keeps the unsigned subtraction from wrapping: text already wider than `to` comes
    // back unpadded and uncut.
    return text + std::string(to - std::min(to, width(text)), ' ');
}

Widths widthsOf(const Row& row) {
    return {std::to_string(row.address).size(), width(row.label), width(visible(row.value))};
}

void widen(Widths& widths, const Widths& row) {
    for (std::size_t c = 0; c < widths.size(); ++c)
        widths[c] = std::max(widths[c], row[c]);
}

// `widths` must already cover this row, as after widen: a widths[0] below the address's digits
// would wrap the subtraction. Addresses are right-aligned, the other columns left-aligned.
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

// Each frame is converted by itself, so a surrogate pair split between two frames is not joined.
std::vector<Row> rowsOfFrames(const std::vector<Registers>& frames) {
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

std::vector<ReadBack> readBack(const std::vector<Registers>& frames,
                               const std::vector<Difference>& differences) {
    std::map<int, std::uint16_t> actual;
    // If an address occurs twice, its last difference counts.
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
    if (!hex.empty())
        hex.pop_back();
    return hex;
}

std::string differenceTable(const std::vector<Difference>& differences, Sides sides) {
    std::vector<std::vector<std::string>> lines = {
        {"address", "label", sides.expected, sides.actual}};
    for (const Difference& d : differences) {
        // Each side is made by rowOf alone, so half of a surrogate pair is not joined with its
        // neighbour here.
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
    // at() throws for an address outside the label table instead of reading past it.
    return {address, labels.at(static_cast<std::size_t>(address)), toUtf8(shown), value};
}

// Gives exactly one row per value, so row k belongs to register start + k; RowCache replaces
// single rows by that index.
std::vector<Row> rowsOf(int start, const std::vector<std::uint16_t>& values) {
    std::vector<Row> rows;
    rows.reserve(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        const int address = start + static_cast<int>(k);
        rows.push_back(rowOf(address, values[k]));
        const bool character = registerInfo(address).format == CellFormat::Character;
        // The bounds test must come before values[k + 1] is read. A high half at the end of the
        // run keeps the row rowOf made.
        if (character && isHigh(values[k]) && k + 1 < values.size() && isLow(values[k + 1]) &&
            registerInfo(address + 1).format == CellFormat::Character) {
            const std::u16string pair = {static_cast<char16_t>(values[k]),
                                         static_cast<char16_t>(values[k + 1])};
            // 0xD83D followed by 0xDE00 becomes the single character U+1F600, replacing what rowOf
            // made of the first half alone.
            rows.back().value = toUtf8(pair);
            rows.push_back({address + 1, registerLabel(address + 1), {}, values[k + 1]});
            // The second register already has its row; without this step it would get another.
            ++k;
        }
    }
    return rows;
}

std::string aligned(const std::vector<std::vector<std::string>>& lines) {
    std::vector<std::size_t> widths;
    for (const auto& line : lines) {
        // Lines may differ in length: the max stops a short line from dropping the widths of later
        // columns.
        widths.resize(std::max(widths.size(), line.size()));
        for (std::size_t c = 0; c < line.size(); ++c)
            widths[c] = std::max(widths[c], width(visible(line[c])));
    }
    std::string out;
    for (const auto& line : lines) {
        // A line's last cell is not padded, which avoids trailing blanks.
        for (std::size_t c = 0; c < line.size(); ++c)
            out +=
                c + 1 < line.size() ? padded(visible(line[c]), widths[c]) + "  " : visible(line[c]);
        out += '\n';
    }
    return out;
}

// A quote inside is doubled: 5" pipe becomes "5"" pipe". Line breaks stay as they are within the
// quotes, unlike in the tables.
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

} // namespace korvel::cli
