// The device's register table and the fixed register map: for every register its Polish label
// (as the grid shows it), what it is for, and how the grid shows its value. The grid, the
// simulator and the settings-file rules all read the map instead of repeating address ranges.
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

enum class RegisterKind {
    Runtime,     // trigger and counter: the module's state, not its settings
    ColourRange, // min, max and colour number of the seven ranges
    Version,
    Network, // IP address, mask, gateway, port
    RestartCommand,
    Setting, // brightness, font, mode, scroll speed, text colour
    Empty,   // rows labelled "pusty"
    TextLength,
    Text,     // one UTF-16 code unit of the display text
    Unmapped, // registers without a grid row
};

// How the grid's value column shows a register.
enum class CellFormat {
    None,      // the cell stays empty
    Decimal,   // the unsigned value
    Version,   // major.minor, "%d.%0.2d" of value div 100 and value mod 100
    Character, // the one character whose UTF-16 code unit is the value
};

struct RegisterInfo {
    std::string label; // UTF-8; empty for registers without a row
    RegisterKind kind = RegisterKind::Unmapped;
    CellFormat format = CellFormat::None;
};

// The map entry of register 0..255; addresses outside the table read as unmapped.
const RegisterInfo& registerInfo(int reg);

enum class GridColumn { Address = 0, Label = 1, Value = 2 };
inline constexpr std::array<const char*, 3> kGridHeader = {"L.p.", "Funkcja", "Wartość"};

// UTF-8 label of a register shown in the grid (0..154); empty for registers without a row.
std::string registerLabel(int reg);

} // namespace korvel
