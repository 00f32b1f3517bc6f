#include "modules.h"

#include "address.h"
#include "decimal.h"

#include <cstdio>

namespace korvel::gateway {

const Module* byUnit(const Modules& modules, int unit) {
    for (const Module& module : modules)
        if (module.unit == unit && unit != 0)
            return &module;
    return nullptr;
}

const Module* byName(const Modules& modules, std::string_view name) {
    for (const Module& module : modules)
        if (module.name == name)
            return &module;
    return nullptr;
}

std::optional<std::vector<AddressBlock>> parseAllowList(std::string_view text, std::string& error) {
    std::vector<AddressBlock> blocks;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const std::size_t slash = entry.find('/');
        const auto address = parseDottedQuad(entry.substr(0, slash));
        std::int64_t bits = 32;
        bool ok = address.has_value();
        if (ok && slash != std::string_view::npos) {
            const auto given = decimal(entry.substr(slash + 1));
            ok = given && *given <= 32;
            bits = given.value_or(0);
        }
        if (!ok) {
            error = quote(entry) + " is no address A.B.C.D or block A.B.C.D/N";
            return std::nullopt;
        }
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        blocks.push_back({*address & mask, mask});
    }
    if (blocks.empty()) {
        error = "the list names no address";
        return std::nullopt;
    }
    return blocks;
}

namespace {

// The length of the well-formed UTF-8 sequence `text` starts with, or 0.
std::size_t sequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range, narrower after some leads
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong
        if (lead == 0xF4)
            high = 0x8F; // past U+10FFFF
    }
    if (length == 0 || text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

} // namespace

std::string quote(std::string_view value) {
    constexpr std::size_t kShown = 200;
    std::string out = "'";
    while (!value.empty() && out.size() < kShown) {
        const auto c = static_cast<unsigned char>(value.front());
        std::size_t length = 1;
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (c >= 0x80 && (length = sequenceLength(value)) > 0) {
            out.append(value.substr(0, length));
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
            length = 1;
        }
        value.remove_prefix(length);
    }
    return out + (value.empty() ? "'" : "'...");
}

} // namespace korvel::gateway
