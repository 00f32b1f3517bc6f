// A register value read from text in the form of its grid row: the version row as "1.01", a
// character row as its one character, every row as a number. The grid's edit rules and
// korvelctl's ADDR=VALUE both read values here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel {

// Readings stop growing here, so that a long text cannot overflow and still reads as too large.
inline constexpr std::uint32_t kValueTooLarge = 0x10000;

// One or more decimal digits, leading zeros allowed ("007" is 7).
std::optional<std::uint32_t> readDecimal(std::u16string_view text);

// Decimal, or 0x (0X) followed by one or more hexadecimal digits.
std::optional<std::uint32_t> readNumber(std::u16string_view text);

// The version row's form: digits, a point and at most two digits; "1.01" is 101, "1.5" is 150.
// "1." reads as 100, so that the form can be typed one key at a time.
std::optional<std::uint32_t> readVersion(std::u16string_view text);

struct ValueReading {
    enum class Refusal {
        None,
        Unreadable,    // neither the row's form nor a number
        OutOfRange,    // a number above 65535
        NeedsTwoUnits, // a character outside the 16-bit range, for a character row
    };
    std::optional<std::uint16_t> value; // set when `refusal` is None
    Refusal refusal = Refusal::None;
};

// The whole text as a value of register `reg`: a character row takes one character of the
// 16-bit range, so a single digit there is that digit's character and numbers need two digits
// or the 0x form; the version row takes its form; every row takes a number.
ValueReading readRegisterValue(int reg, std::u16string_view text);

} // namespace korvel
