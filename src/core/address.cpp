/*
 * Reads hosts and address blocks from text and writes IPv4 addresses back as text. An address is
 * held as one 32-bit number with the first octet in the top byte. readHost tries the dotted form
 * first and a host name second, and the two cannot be confused, since a name's last label has to
 * begin with a letter.
 */
#include "address.h"

#include "decimal.h"
#include "shown.h"

namespace korvel {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

std::optional<std::uint32_t> parseDottedQuad(std::string_view text) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        // The last part takes all the remaining text, so in 1.2.3.4.5 it is "4.5", which fails the
        // digit test.
        const auto dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos)
            return std::nullopt;
        const std::string_view octet = text.substr(0, dot);
        // Three digits at most, so value stays below 1000 and cannot overflow.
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

bool isHostName(std::string_view text) {
    // One closing dot, as in a fully qualified name, is allowed and does not count towards the 253
    // characters.
    if (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    if (text.empty() || text.size() > 253)
        return false;
    std::string_view last;
    while (!text.empty()) {
        const auto dot = text.find('.');
        const std::string_view label = text.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const char c : label)
            if (!(isDigit(c) || isLetter(c) || c == '-'))
                return false;
        last = label;
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    return isLetter(last.front());
}

Expected<std::string> readHost(std::string_view text) {
    if (text.empty())
        return fail(FailKind::Empty, "no host given");
    if (const auto address = parseDottedQuad(text))
        return dottedQuad(*address);
    if (isHostName(text))
        return std::string(text);
    // Chooses only the message: text that starts with a digit or a dot is taken for a mistyped
    // address.
    if (isDigit(text.front()) || text.front() == '.')
        return fail(FailKind::Malformed,
                    "not an IPv4 address of four decimal numbers 0..255: " + quote(text));
    return fail(FailKind::Malformed, "not a host name or IPv4 address: " + quote(text));
}

std::optional<AddressBlock> parseBlock(std::string_view text, bool single) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos && !single)
        return std::nullopt;
    const auto address = parseDottedQuad(text.substr(0, slash));
    if (!address)
        return std::nullopt;
    AddressBlock block{*address, 32};
    if (slash == std::string_view::npos)
        return block;
    const auto bits = decimal(text.substr(slash + 1));
    if (!bits || *bits > 32)
        return std::nullopt;
    block.bits = static_cast<int>(*bits);
    return block;
}

std::string dottedQuad(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string(address >> 16 & 0xFF) + '.' +
           std::to_string(address >> 8 & 0xFF) + '.' + std::to_string(address & 0xFF);
}

} // namespace korvel
