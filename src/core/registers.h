// The device's register table and the fixed Polish register map shown in the grid.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace korvel {

inline constexpr int kRegisterCount = 256;
using RegisterTable = std::array<std::uint16_t, kRegisterCount>;

// Grid row r (1..kGridRegisterRows) shows register r - 1; row 0 is the header.
inline constexpr int kGridRegisterRows = 155;
inline constexpr int kGridRows = kGridRegisterRows + 1;

inline constexpr int kVersionRegister = 23;
inline constexpr int kRestartRegister = 38;
inline constexpr int kTextLengthRegister = 54;
inline constexpr int kFirstTextRegister = 55;
inline constexpr int kMaxTextLength = 100;

// The value this tool writes to the restart register to restart the module; the simulator
// restarts on the same value.
inline constexpr std::uint16_t kRestartCode = 0xA5;

enum class GridColumn { Address = 0, Label = 1, Value = 2 };
inline constexpr std::array<const char*, 3> kGridHeader = {"L.p.", "Funkcja", "Wartość"};

// UTF-8 label of a register shown in the grid (0..154); empty for registers without a row.
std::string registerLabel(int reg);

} // namespace korvel
