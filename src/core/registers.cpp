/*
 * The register map gives each register its kind, cell format and label, with the register number
 * as the array index. buildMap fills it range by range, and after that it is only read. Lookups go
 * through registerInfo, which answers an index outside the table with a default entry, so its
 * callers need no bounds check of their own.
 */
#include "registers.h"

namespace korvel {
namespace {

using Map = std::array<RegisterInfo, kRegisterCount>;

std::string colourRangeLabel(int reg) {
    // Range n (1..7) occupies registers 3n - 1, 3n and 3n + 1 as min, maks, nr.
    static constexpr std::array<const char*, 3> kParts = {"min", "maks", "nr"};
    // Register 2 gives n 1 and part 0, "min" of the first range; register 22 gives 23 / 3 = 7 and
    // part 2, "nr" of the last.
    const int n = (reg + 1) / 3;
    const int part = (reg + 1) % 3;
    return "(Zakres/Kolor " + std::to_string(n) + " \u2013 " + kParts[part] + ")";
}

// Both ends are included and are not checked against the table. Without a label, the entry keeps
// the one it has.
void set(Map& map, int first, int last, RegisterKind kind, CellFormat format,
         const char* label = nullptr) {
    for (int reg = first; reg <= last; ++reg) {
        map[reg].kind = kind;
        map[reg].format = format;
        if (label)
            map[reg].label = label;
    }
}

Map buildMap() {
    using K = RegisterKind;
    using F = CellFormat;
    Map map;
    set(map, 0, 0, K::Runtime, F::Decimal, "Triger Start/Stop");
    set(map, 1, 1, K::Runtime, F::Decimal, "Licznik");
    set(map, 2, 22, K::ColourRange, F::Decimal);
    // The labels differ from register to register, so they are filled in after the range has its
    // kind and format.
    for (int reg = 2; reg <= 22; ++reg)
        map[reg].label = colourRangeLabel(reg);
    set(map, kVersionRegister, kVersionRegister, K::Version, F::Version, "Wersja");
    static constexpr const char* kNetwork[] = {
        "IP[0]",    "IP[1]",    "IP[2]",    "IP[3]",    "MASKA[0]", "MASKA[1]", "MASKA[2]",
        "MASKA[3]", "Brama[0]", "Brama[1]", "Brama[2]", "Brama[3]", "Port"};
    // The names follow register order from 24, so "Port", at k = 12, lands on register 36. The
    // bound has to match the length of kNetwork.
    for (int k = 0; k < 13; ++k)
        set(map, 24 + k, 24 + k, K::Network, F::Decimal, kNetwork[k]);
    set(map, 37, 37, K::Setting, F::Decimal, "Jasność");
    set(map, kRestartRegister, kRestartRegister, K::RestartCommand, F::Decimal, "Restart");
    // The first empty row still shows its value, as the rows above it do; the others show none.
    set(map, 39, 39, K::Empty, F::Decimal, "pusty");
    set(map, 40, 49, K::Empty, F::None, "pusty");
    set(map, 50, 50, K::Setting, F::Decimal, "Czcionka");
    set(map, 51, 51, K::Setting, F::Decimal, "Tryb pracy");
    set(map, 52, 52, K::Setting, F::Decimal, "Szybkość przesuwu");
    set(map, 53, 53, K::Setting, F::Decimal, "Kolor stringu");
    set(map, kTextLengthRegister, kTextLengthRegister, K::TextLength, F::Decimal,
        "Długość stringu");
    // The number in the label is the distance from the length register, not from the first text
    // register. The assignment replaces the whole entry, so label, kind and format are all given.
    for (int reg = kFirstTextRegister; reg < kGridRegisterRows; ++reg) {
        map[reg] = {"String[" + std::to_string(reg - kTextLengthRegister) + "]", K::Text,
                    F::Character};
    }
    set(map, kGridRegisterRows, kRegisterCount - 1, K::Unmapped, F::None);
    return map;
}

} // namespace

const RegisterInfo& registerInfo(int reg) {
    // Built on first use, not at start-up: korvelctl must start in milliseconds.
    static const Map map = buildMap();
    static const RegisterInfo outside;
    return reg >= 0 && reg < kRegisterCount ? map[reg] : outside;
}

std::string registerLabel(int reg) {
    return registerInfo(reg).label;
}

} // namespace korvel
