/*
 * Independent rules without shared state turn typed text and numbers into values, verdicts or
 * display texts. None of them reports an error: unreadable number text gives the caller's minimum,
 * and the range checks answer true or false.
 */
#include "input_rules.h"

#include <cctype>
#include <charconv>

namespace korvel {

int spinBoxValue(std::string_view text, int minimum) {
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative there and be
    // trimmed as blanks.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
        text.remove_suffix(1);
    if (text.empty())
        return 0;
    // from_chars takes a minus sign but no plus, so the plus is removed here, and a second sign is
    // refused because "+-5" would otherwise read as -5.
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '+' || text.front() == '-')
            return minimum;
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Stopping early ("12a") and overflowing an int both end in the minimum.
    if (error != std::errc{} || end != text.data() + text.size())
        return minimum;
    return value;
}

bool isValidRange(int start, int count) {
    return start >= 0 && start <= 255 && count >= 0 && count <= 255 && start + count <= 256;
}

bool isValidPort(int port) {
    return port >= 1 && port <= 65535;
}

std::string applicationTitle(std::string_view executablePath) {
    const auto slash = executablePath.find_last_of("/\\");
    std::string_view name =
        slash == std::string_view::npos ? executablePath : executablePath.substr(slash + 1);
    // Without a full stop, find gives npos and the whole name stays; "KORVEL.v2.EXE" becomes
    // "Korvel".
    name = name.substr(0, name.find('.'));
    std::string title(name);
    for (std::size_t i = 1; i < title.size(); ++i)
        title[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(title[i])));
    return title;
}

std::string withFullStop(std::string_view message) {
    std::string text(message);
    // UTF-8 lead and trail bytes are above '.', as the code points they encode.
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.')
        text.push_back('.');
    return text;
}

} // namespace korvel
