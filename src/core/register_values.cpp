/*
 * Text in UTF-16 is read as a register value. readDigits does the digit work for all the readers,
 * and readRegisterValue tries the form of the register's row before it falls back to a plain
 * number. The readers keep two failures apart: no value means the text is not in the form, while
 * kValueTooLarge means that it is, but the number does not fit a register.
 */
#include "register_values.h"

#include "registers.h"

#include <algorithm>

namespace korvel {
namespace {

bool isDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

int hexDigit(char16_t c) {
    if (isDigit(c))
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

std::optional<std::uint32_t> readDigits(std::u16string_view text, std::uint32_t base) {
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char16_t c : text) {
        const int digit = base == 10 ? (isDigit(c) ? c - u'0' : -1) : hexDigit(c);
        if (digit < 0)
            return std::nullopt;
        // The cap is applied at every digit, so the product stays far below 32 bits, and once
        // reached it holds: "99999" and "999990" both give 65536. A wrong character later in the
        // text still makes the whole unreadable.
        value = std::min(value * base + static_cast<std::uint32_t>(digit), kValueTooLarge);
    }
    return value;
}

// Such a unit is the first half of a pair that encodes one character above 0xFFFF.
bool isHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

} // namespace

std::optional<std::uint32_t> readDecimal(std::u16string_view text) {
    return readDigits(text, 10);
}

std::optional<std::uint32_t> readNumber(std::u16string_view text) {
    // A bare "0x" is too short for this branch and fails as a decimal at the x.
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X'))
        return readDigits(text.substr(2), 16);
    return readDecimal(text);
}

std::optional<std::uint32_t> readVersion(std::u16string_view text) {
    const auto point = text.find(u'.');
    if (point == std::u16string_view::npos)
        return std::nullopt;
    // A point needs digits before it, so ".5" is refused although "1." is taken.
    const auto major = readDecimal(text.substr(0, point));
    const auto minorText = text.substr(point + 1);
    if (!major || minorText.size() > 2)
        return std::nullopt;
    std::uint32_t minor = 0;
    if (!minorText.empty()) {
        const auto digits = readDecimal(minorText);
        if (!digits)
            return std::nullopt;
        // "1.5" is 1.50: the digits after the point are hundredths.
        minor = minorText.size() == 1 ? *digits * 10 : *digits;
    }
    // The capped major keeps the product within 32 bits. "655.35" gives 65535, the last value that
    // fits, and "655.36" gives 65536.
    return std::min(*major * 100 + minor, kValueTooLarge);
}

ValueReading readRegisterValue(int reg, std::u16string_view text) {
    using Refusal = ValueReading::Refusal;
    std::optional<std::uint32_t> value;
    switch (registerInfo(reg).format) {
    case CellFormat::Character:
        // "7" is stored as the character code 55, while "07" goes on to the number reading and
        // gives 7.
        if (text.size() == 1)
            return {text[0], Refusal::None};
        if (text.size() == 2 && isHighSurrogate(text[0]))
            return {std::nullopt, Refusal::NeedsTwoUnits};
        break;
    case CellFormat::Version: value = readVersion(text); break;
    case CellFormat::Decimal:
    case CellFormat::None: break;
    }
    // A version already read as too large is not tried again as a number; "101" in the version row
    // arrives here and gives 101.
    if (!value)
        value = readNumber(text);
    if (!value)
        return {std::nullopt, Refusal::Unreadable};
    if (*value > 0xFFFF)
        return {std::nullopt, Refusal::OutOfRange};
    return {static_cast<std::uint16_t>(*value), Refusal::None};
}

} // namespace korvel
