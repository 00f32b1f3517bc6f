#include "shown.h"

#include <cstdint>
#include <cstdio>

namespace korvel {
namespace {

// The code point of the well-formed UTF-8 sequence `text` starts with, and its length; length 0
// when it starts with no such sequence (a stray continuation byte, an overlong form, a
// surrogate, past U+10FFFF, cut short).
struct Decoded {
    char32_t code = 0;
    std::size_t length = 0;
};

Decoded decode(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = 0;
    char32_t code = 0;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range, narrower after some leads
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90; // overlong
        if (lead == 0xF4)
            high = 0x8F; // past U+10FFFF
    }
    if (length == 0 || text.size() < length || byte(1) < low || byte(1) > high)
        return {};
    for (std::size_t i = 1; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return {};
        code = code << 6 | (byte(i) & 0x3F);
    }
    return {code, length};
}

// Characters a reader cannot see that change what the rest looks like, or nothing at all.
bool hidden(char32_t code) {
    return (code >= 0x80 && code <= 0x9F) ||     // C1 controls
           code == 0xAD ||                       // soft hyphen
           code == 0x061C ||                     // Arabic letter mark
           (code >= 0x200B && code <= 0x200F) || // zero-width, left-to-right and right-to-left marks
           (code >= 0x2028 && code <= 0x202E) || // line and paragraph separators, embeddings
           (code >= 0x2060 && code <= 0x2069) || // word joiner, invisible operators, isolates
           code == 0xFEFF;                       // byte-order mark
}

} // namespace

std::string shown(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(text.size() < limit ? text.size() : limit);
    std::size_t characters = 0;
    char escaped[16];
    while (!text.empty() && characters < limit) {
        const Decoded next = decode(text);
        if (next.length == 0 || next.code < 0x20 || next.code == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[0]));
            out += escaped;
            text.remove_prefix(1);
        } else if (hidden(next.code)) {
            std::snprintf(escaped, sizeof escaped, "\\u{%04x}",
                          static_cast<std::uint32_t>(next.code));
            out += escaped;
            text.remove_prefix(next.length);
        } else {
            out.append(text.substr(0, next.length));
            text.remove_prefix(next.length);
        }
        ++characters;
    }
    if (!text.empty())
        out += "...";
    return out;
}

std::string quote(std::string_view text, std::size_t limit) {
    std::string out = "'";
    out += shown(text, limit);
    out += '\'';
    return out;
}

} // namespace korvel
