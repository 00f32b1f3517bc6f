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

// Texts of grid rows 1..155 (index row - 1). Clamps the text length register to 100 in
// `regs` while its row keeps the value read before the clamp.
ValueColumn valueColumn(RegisterTable& regs);

bool isCharacterRow(int row);

struct CellEdit {
    std::optional<std::uint16_t> value;     // the register's new value, when it changes
    std::optional<std::u16string> cellText; // the text written back into the cell
    bool outOfRange = false;                // a number above 65535: refused, nothing changes
};

// The rule for an edit of the value cell in grid `row` (1..155) holding `text`.
CellEdit editCell(int row, std::u16string_view text);

} // namespace korvel
