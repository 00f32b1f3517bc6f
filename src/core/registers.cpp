#include "registers.h"

namespace korvel {
namespace {

std::string colourRangeLabel(int reg) {
    // Range n (1..7) occupies registers 3n - 1, 3n and 3n + 1 as min, maks, nr.
    static constexpr std::array<const char*, 3> kParts = {"min", "maks", "nr"};
    const int n = (reg + 1) / 3;
    const int part = (reg + 1) % 3;
    return "(Zakres/Kolor " + std::to_string(n) + " \u2013 " + kParts[part] + ")";
}

const char* fixedLabel(int reg) {
    switch (reg) {
    case 0: return "Triger Start/Stop";
    case 1: return "Licznik";
    case 23: return "Wersja";
    case 24: return "IP[0]";
    case 25: return "IP[1]";
    case 26: return "IP[2]";
    case 27: return "IP[3]";
    case 28: return "MASKA[0]";
    case 29: return "MASKA[1]";
    case 30: return "MASKA[2]";
    case 31: return "MASKA[3]";
    case 32: return "Brama[0]";
    case 33: return "Brama[1]";
    case 34: return "Brama[2]";
    case 35: return "Brama[3]";
    case 36: return "Port";
    case 37: return "Jasność";
    case 38: return "Restart";
    case 50: return "Czcionka";
    case 51: return "Tryb pracy";
    case 52: return "Szybkość przesuwu";
    case 53: return "Kolor stringu";
    case 54: return "Długość stringu";
    default: return nullptr;
    }
}

} // namespace

std::string registerLabel(int reg) {
    if (reg < 0 || reg >= kGridRegisterRows)
        return {};
    if (reg >= 2 && reg <= 22)
        return colourRangeLabel(reg);
    if (reg >= 39 && reg <= 49)
        return "pusty";
    if (reg >= kFirstTextRegister)
        return "String[" + std::to_string(reg - kTextLengthRegister) + "]";
    return fixedLabel(reg);
}

} // namespace korvel
