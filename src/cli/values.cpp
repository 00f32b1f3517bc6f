/*
 * Turns one ADDR=VALUE argument into a register address and a 16-bit value, or into a message
 * saying why it was refused. The address is checked first, because the register it names decides
 * the format in which the value is read. Nothing is thrown for bad input: the result holds either
 * an assignment or an error text.
 */
#include "values.h"

#include "decimal.h"
#include "grid_cells.h"
#include "register_values.h"
#include "registers.h"
#include "shown.h"
#include "unicode.h"

namespace korvel::cli {
namespace {

ParsedAssignment refuse(std::string why) {
    return {std::nullopt, std::move(why)};
}

} // namespace

ParsedAssignment parseAssignment(std::string_view text) {
    const auto equals = text.find('=');
    // The split is at the first equals sign, so a value may contain more of them: "55==" is
    // address 55 with the value "=".
    if (equals == std::string_view::npos)
        return refuse(quote(text) + " is not ADDR=VALUE");
    const auto addressText = text.substr(0, equals);
    const auto valueText = text.substr(equals + 1);
    // An address is decimal wherever one is given (read's START, diff's, the grid's rows); 0x is
    // a value's form only.
    const auto address = decimal(addressText);
    // The bound is checked before the narrowing to int below, so every later lookup by register
    // gets an address within the table.
    if (!address || *address >= kRegisterCount)
        return refuse("register address " + quote(addressText) +
                      " is not a decimal number 0..255");

    const auto reg = static_cast<int>(*address);
    const std::string value = quote(valueText);
    const auto characters = fromUtf8(valueText);
    const ValueReading reading = characters ? readRegisterValue(reg, *characters) : ValueReading{};
    using Refusal = ValueReading::Refusal;
    // Text that is not valid UTF-8 is refused here together with unreadable values. Testing
    // characters first matters, as the reading is then a mere default.
    if (!characters || reading.refusal == Refusal::Unreadable)
        return refuse("register " + std::to_string(reg) + " (" + registerLabel(reg) +
                      "): cannot read " + value + " as its row's format or as a number 0..65535");
    if (reading.refusal == Refusal::NeedsTwoUnits)
        return refuse("register " + std::to_string(reg) + ": " + value +
                      " needs two registers; a character row takes one 16-bit character");
    if (reading.refusal == Refusal::OutOfRange) {
        // A value in the row's own format is out of that format's range, not of the number's.
        const bool version = registerInfo(reg).format == CellFormat::Version &&
                             valueText.find('.') != std::string_view::npos;
        return refuse("register " + std::to_string(reg) + ": value " + value + " is outside " +
                      (version ? toUtf8(formatVersion(0)) + ".." + toUtf8(formatVersion(0xFFFF)) +
                                 ", the version row's range"
                               : std::string("0..65535")));
    }
    // The value is dereferenced unchecked, which relies on each refusal having returned above; a
    // new kind of refusal needs its own branch before this line.
    return {Assignment{reg, *reading.value}, {}};
}

} // namespace korvel::cli
