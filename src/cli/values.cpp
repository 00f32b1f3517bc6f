#include "values.h"

#include "registers.h"
#include "unicode.h"

#include <algorithm>
#include <cctype>

namespace korvel::cli {
namespace {

constexpr std::uint32_t kTooLarge = 0x10000;

bool allDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Saturates past the register range, so that long inputs cannot overflow.
std::uint32_t digitsValue(std::string_view digits, int base) {
    std::uint32_t value = 0;
    for (char c : digits) {
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        value = std::min<std::uint32_t>(value * static_cast<std::uint32_t>(base) +
                                            static_cast<std::uint32_t>(digit),
                                        kTooLarge);
    }
    return value;
}

// "1.01" is 101: the version row's own form.
std::optional<std::uint32_t> versionForm(std::string_view text) {
    const auto point = text.find('.');
    if (point == std::string_view::npos)
        return std::nullopt;
    const auto major = text.substr(0, point);
    auto minor = std::string(text.substr(point + 1));
    if (!allDigits(major) || !allDigits(minor) || minor.size() > 2)
        return std::nullopt;
    minor.resize(2, '0');
    return std::min(digitsValue(major, 10) * 100 + digitsValue(minor, 10), kTooLarge);
}

ParsedAssignment refuse(std::string why) {
    return {std::nullopt, std::move(why)};
}

} // namespace

std::optional<std::uint32_t> plainNumber(std::string_view text) {
    if (allDigits(text))
        return digitsValue(text, 10);
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const auto digits = text.substr(2);
        if (std::all_of(digits.begin(), digits.end(),
                        [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            return digitsValue(digits, 16);
    }
    return std::nullopt;
}

ParsedAssignment parseAssignment(std::string_view text) {
    const auto equals = text.find('=');
    if (equals == std::string_view::npos)
        return refuse(std::string("'").append(text).append("' is not ADDR=VALUE"));
    const auto addressText = text.substr(0, equals);
    const auto valueText = text.substr(equals + 1);
    const auto address = plainNumber(addressText);
    if (!address || *address >= kRegisterCount)
        return refuse("register address '" + std::string(addressText) + "' is not a number 0..255");

    const auto reg = static_cast<int>(*address);
    const CellFormat format = registerInfo(reg).format;
    std::optional<std::uint32_t> value;
    if (format == CellFormat::Character) {
        const auto characters = fromUtf8(valueText);
        if (characters && characters->size() == 1)
            value = (*characters)[0];
        else if (characters && characters->size() == 2 && (*characters)[0] >= 0xD800 &&
                 (*characters)[0] <= 0xDBFF)
            return refuse("register " + std::to_string(reg) + ": '" + std::string(valueText) +
                          "' needs two registers; a character row takes one 16-bit character");
    } else if (format == CellFormat::Version) {
        value = versionForm(valueText);
    }
    if (!value)
        value = plainNumber(valueText);
    if (!value)
        return refuse("register " + std::to_string(reg) + " (" + registerLabel(reg) +
                      "): cannot read '" + std::string(valueText) +
                      "' as its row's format or as a number 0..65535");
    if (*value > 0xFFFF)
        return refuse("register " + std::to_string(reg) + ": value '" + std::string(valueText) +
                      "' is outside 0..65535");
    return {Assignment{reg, static_cast<std::uint16_t>(*value)}, {}};
}

} // namespace korvel::cli
