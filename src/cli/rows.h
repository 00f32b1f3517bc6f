// Registers as korvelctl shows them: a row per register with the grid's Polish label and its
// value in the grid's format, and the text layouts every output format shares (aligned columns,
// CSV fields, difference tables).
#pragma once

#include "operations.h"
#include "registers.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvel::cli {

// "HOST:PORT".
std::string where(const client::Target& target);

struct Row {
    int address = 0;
    std::string label; // the grid's Polish label, UTF-8
    std::string value; // the value as the grid shows it, UTF-8
    std::uint16_t raw = 0;
};

// The label of a register the grid has no row for (155..255).
inline constexpr const char* kUnmappedLabel = "(no row)";

// Rows for registers start.. holding `values`, in the grid's formats. A character outside the
// 16-bit range spans two text registers: the first shows it whole, the second nothing.
std::vector<Row> rowsOf(int start, const std::vector<std::uint16_t>& values);
Row rowOf(int address, std::uint16_t value);

// The rows of one module's registers after another's. A fleet's modules mostly hold the same
// values, and making every row afresh for thousands of modules costs more than their exchanges:
// only a register whose value changed gets its row made again, and the formatters remake only
// what shows a changed row.
class RowCache {
public:
    // The rows for registers start.. holding `values`, as rowsOf makes them.
    const std::vector<Row>& rows(int start, const std::vector<std::uint16_t>& values) {
        changed_.assign(values.size(), false);
        if (start != start_ || values.size() != values_.size()) {
            remakeAll(start, values);
            return rows_;
        }
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (values[k] == values_[k])
                continue;
            // A text register's row may show its neighbour's half of a character.
            if (registerInfo(start + static_cast<int>(k)).format == CellFormat::Character) {
                remakeAll(start, values);
                return rows_;
            }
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
std::vector<Row> rowsOfFrames(const std::vector<client::Registers>& frames);
std::size_t registerCount(const std::vector<client::Registers>& frames);

// A restore's registers beside what was read back: what it wrote, unless the read-back differed.
struct ReadBack {
    Row written;
    std::uint16_t read = 0;
};
std::vector<ReadBack> readBack(const std::vector<client::Registers>& frames,
                               const std::vector<client::Difference>& differences);

// A frame's bytes as the log shows them, without the blank after the last.
std::string hexField(const Frame& frame);

// The two sides of differences: a diff's file and module, a restore's written and read.
struct Sides {
    const char* expected;
    const char* actual;
};
inline constexpr Sides kDiffSides{"file", "module"};
inline constexpr Sides kRestoreSides{"written", "read"};
std::string differenceTable(const std::vector<client::Difference>& differences, Sides sides);

std::string watchTime(std::chrono::system_clock::time_point when);

// Columns line up by characters, not bytes: the labels hold Polish letters.
std::size_t width(const std::string& utf8);
// A control character read from a text register would break a table's lines and columns: it
// is shown by its Unicode picture (LF as \u240A), as a terminal cannot show the thing itself.
std::string visible(const std::string& utf8);
std::string padded(const std::string& text, std::size_t to);

// A register table's columns: address, label, value.
using Widths = std::array<std::size_t, 3>;
Widths widthsOf(const Row& row);
void widen(Widths& widths, const Widths& row);
std::string tableLine(const Row& row, const Widths& widths);
std::string registerTable(const std::vector<Row>& rows);

// Columns separated by two blanks, padded to their widest cell in characters.
std::string aligned(const std::vector<std::vector<std::string>>& lines);

// CSV field with RFC 4180 quoting.
std::string csvField(const std::string& text);

} // namespace korvel::cli
