#include "modules.h"

#include "address.h"

#include <charconv>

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
        int bits = 32;
        bool ok = address.has_value();
        if (ok && slash != std::string_view::npos) {
            const std::string_view digits = entry.substr(slash + 1);
            const auto [end, failure] =
                std::from_chars(digits.data(), digits.data() + digits.size(), bits);
            ok = !digits.empty() && failure == std::errc{} &&
                 end == digits.data() + digits.size() && bits >= 0 && bits <= 32;
        }
        if (!ok) {
            error = "'" + std::string(entry) + "' is no address A.B.C.D or block A.B.C.D/N";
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

} // namespace korvel::gateway
