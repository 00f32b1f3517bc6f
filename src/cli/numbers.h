// Numbers on korvelctl's command line: decimal, leading zeros allowed and meaning nothing
// (`read 010` is register 10, `-p 0502` port 502), never octal or hexadecimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::cli {

// Digits only, up to 9 of them once leading zeros are dropped.
inline std::optional<std::int64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 32)
        return std::nullopt;
    std::int64_t value = 0;
    int significant = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        if (value > 0 || c != '0')
            ++significant;
        value = value * 10 + (c - '0');
        if (significant > 9)
            return std::nullopt;
    }
    return value;
}

} // namespace korvel::cli
