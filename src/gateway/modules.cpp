#include "modules.h"

#include "address.h"
#include "decimal.h"
#include "shown.h"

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

} // namespace korvel::gateway
