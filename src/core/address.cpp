#include "address.h"

namespace korvel {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

std::optional<std::uint32_t> parseDottedQuad(std::string_view text) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        const auto dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos)
            return std::nullopt;
        const std::string_view octet = text.substr(0, dot);
        if (octet.empty() || octet.size() > 3)
            return std::nullopt;
        std::uint32_t value = 0;
        for (const char c : octet) {
            if (!isDigit(c))
                return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (value > 255)
            return std::nullopt;
        address = address << 8 | value;
        text = part < 3 ? text.substr(dot + 1) : std::string_view{};
    }
    return address;
}

bool looksLikeAddress(std::string_view text) {
    // Dots and digits alone ("...", "10..1") are no name either.
    if (!text.empty() && text.find_first_not_of(".0123456789") == std::string_view::npos)
        return true;
    if (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    const auto dot = text.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? text : text.substr(dot + 1);
    if (last.empty())
        return false;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (const char c : last.substr(2))
            if (!isHexDigit(c))
                return false;
        return true;
    }
    for (const char c : last)
        if (!isDigit(c))
            return false;
    return true;
}

std::string dottedQuad(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string(address >> 16 & 0xFF) + '.' +
           std::to_string(address >> 8 & 0xFF) + '.' + std::to_string(address & 0xFF);
}

} // namespace korvel
