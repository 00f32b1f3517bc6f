// What the grid's value column shows for the register table, and how an edit of a value cell
// turns into a register value. Texts are UTF-16 code units, as the grid holds them.
#pragma once

#include "registers.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

using ValueColumn = std::array<std::u16string, kGridRegisterRows>;

// "%d.%0.2d" of value div 100 and value mod 100: 101 gives "1.01".
std::u16string formatVersion(std::uint16_t value);

// The text of a register's value in its row's format (the register map's CellFormat).
std::u16string cellText(int reg, std::uint16_t value);

// Texts of grid rows 1..155 (index row - 1). The character rows shown are the text's length
// (at most 100) plus one; the length row shows the register as it is, even above 100.
ValueColumn valueColumn(const RegisterTable& regs);

// The redraw's own change to the table: a text length above 100 becomes 100. The window calls
// it right after computing the value column, so the length row still shows what was read.
void clampTextLength(RegisterTable& regs);

bool isCharacterRow(int row);

struct CellEdit {
    std::optional<std::uint16_t> value;     // the register's new value, when it changes
    std::optional<std::u16string> cellText; // the text written back into the cell
    bool outOfRange = false;                // a number above 65535: refused, nothing changes
};

// The rule for an edit of the value cell in grid `row` (1..155) holding `text`.
CellEdit editCell(int row, std::u16string_view text);

} // namespace korvel
