/*
 * Digit text becomes numbers through one parser, decimal, whose empty result means malformed text;
 * decimalIn and readPort put their bounds on top and turn both kinds of failure into a Failure
 * that quotes the text.
 */
#include "decimal.h"

#include "input_rules.h"
#include "shown.h"

#include <string>

namespace korvel {

std::optional<std::int64_t> decimal(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    int significant = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Zeros before the first other digit are not counted, so "0000000502" has three
        // significant digits and passes, while "1000000000" has ten and is refused.
        if (value > 0 || c != '0')
            ++significant;
        if (significant > 9)
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

Expected<std::int64_t> decimalIn(std::string_view text, std::int64_t low, std::int64_t high) {
    const auto value = decimal(text);
    if (!value || *value < low || *value > high)
        return fail(value ? FailKind::OutOfRange : FailKind::Malformed,
                    quote(text) + " is not a whole number from " + std::to_string(low) + " to " +
                        std::to_string(high));
    return *value;
}

Expected<int> readPort(std::string_view text) {
    const auto value = decimal(text);
    // The value has at most nine digits, so the cast to int cannot wrap a huge number into the
    // port range.
    if (!value || !isValidPort(static_cast<int>(*value)))
        return fail(value ? FailKind::OutOfRange : FailKind::Malformed,
                    "not a port number 1..65535: " + quote(text));
    return static_cast<int>(*value);
}

} // namespace korvel
