/*
 * Keeps a constant table that ties names to register spans and value kinds, and hands it out as a
 * view; labels come from a separate source, registerInfo, and not from this table.
 */
#include "register_names.h"

// The C handle's own name would clash with the namespace korvel.
#define KORVEL_HANDLE korvel_handle
#include "korvel.h"
#include "registers.h"

#include <array>
#include <string>

namespace korvel::lib {
namespace {

// Rows must agree with the register layout by hand, as nothing here checks for gaps or overlaps.
// Range N starts at 2 + 3 * (N - 1), so range7_min is 20. An address takes four registers: ip
// covers 24 to 27, and mask starts at 28. The text row counts its length register too, hence the 1
// +.
constexpr RegisterName kNames[] = {
    {"trigger", 0, 1, KORVEL_KIND_NUMBER},
    {"counter", 1, 1, KORVEL_KIND_NUMBER},
    {"range1_min", 2, 1, KORVEL_KIND_NUMBER},
    {"range1_max", 3, 1, KORVEL_KIND_NUMBER},
    {"range1_colour", 4, 1, KORVEL_KIND_NUMBER},
    {"range2_min", 5, 1, KORVEL_KIND_NUMBER},
    {"range2_max", 6, 1, KORVEL_KIND_NUMBER},
    {"range2_colour", 7, 1, KORVEL_KIND_NUMBER},
    {"range3_min", 8, 1, KORVEL_KIND_NUMBER},
    {"range3_max", 9, 1, KORVEL_KIND_NUMBER},
    {"range3_colour", 10, 1, KORVEL_KIND_NUMBER},
    {"range4_min", 11, 1, KORVEL_KIND_NUMBER},
    {"range4_max", 12, 1, KORVEL_KIND_NUMBER},
    {"range4_colour", 13, 1, KORVEL_KIND_NUMBER},
    {"range5_min", 14, 1, KORVEL_KIND_NUMBER},
    {"range5_max", 15, 1, KORVEL_KIND_NUMBER},
    {"range5_colour", 16, 1, KORVEL_KIND_NUMBER},
    {"range6_min", 17, 1, KORVEL_KIND_NUMBER},
    {"range6_max", 18, 1, KORVEL_KIND_NUMBER},
    {"range6_colour", 19, 1, KORVEL_KIND_NUMBER},
    {"range7_min", 20, 1, KORVEL_KIND_NUMBER},
    {"range7_max", 21, 1, KORVEL_KIND_NUMBER},
    {"range7_colour", 22, 1, KORVEL_KIND_NUMBER},
    {"version", kVersionRegister, 1, KORVEL_KIND_VERSION},
    {"ip", 24, 4, KORVEL_KIND_ADDRESS},
    {"mask", 28, 4, KORVEL_KIND_ADDRESS},
    {"gateway", 32, 4, KORVEL_KIND_ADDRESS},
    {"port", 36, 1, KORVEL_KIND_NUMBER},
    {"brightness", 37, 1, KORVEL_KIND_NUMBER},
    {"font", 50, 1, KORVEL_KIND_NUMBER},
    {"mode", 51, 1, KORVEL_KIND_NUMBER},
    {"scroll_speed", 52, 1, KORVEL_KIND_NUMBER},
    {"text_colour", 53, 1, KORVEL_KIND_NUMBER},
    {"text", kTextLengthRegister, 1 + kMaxTextLength, KORVEL_KIND_TEXT},
};

} // namespace

// The span points at static storage, so it stays valid after the call and copies no rows.
std::span<const RegisterName> registerNames() {
    return kNames;
}

// The number goes to registerInfo unchecked and without a search of kNames, so 25, inside ip, is
// passed on as it is.
const char* registerLabelOf(int number) {
    // The core's labels are strings built once; the C interface hands out their characters.
    return registerInfo(number).label.c_str();
}

} // namespace korvel::lib
