// The spin box's value rule against a plain reading of the same rule.
#include "input_rules.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

// Blank text gives 0 even when the minimum is 1; malformed or out-of-range text gives the minimum.
int expected(const std::string& raw, int minimum) {
    std::size_t first = 0;
    std::size_t last = raw.size();
    // The cast keeps bytes from 0x80 up from counting as negative, and so as blanks, where char is
    // signed.
    while (first < last && static_cast<unsigned char>(raw[first]) <= ' ')
        ++first;
    while (last > first && static_cast<unsigned char>(raw[last - 1]) <= ' ')
        --last;
    const std::string text = raw.substr(first, last - first);
    if (text.empty())
        return 0;
    std::size_t at = text[0] == '+' || text[0] == '-' ? 1 : 0;
    if (at == text.size())
        return minimum;
    long long value = 0;
    for (; at < text.size(); ++at) {
        if (!std::isdigit(static_cast<unsigned char>(text[at])))
            return minimum;
        value = value * 10 + (text[at] - '0');
        // Checked after each digit, so a long run of digits cannot overflow value. One past
        // INT_MAX is let through because "-2147483648" is a valid INT_MIN.
        if (value > static_cast<long long>(INT_MAX) + 1)
            return minimum;
    }
    if (text[0] == '-')
        value = -value;
    // Catches 2147483648 without a minus sign, which the loop lets pass.
    if (value > INT_MAX || value < INT_MIN)
        return minimum;
    return static_cast<int>(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const int minimum = data[0] % 2;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (korvel::spinBoxValue(text, minimum) != expected(text, minimum))
        std::abort();
    return 0;
}
