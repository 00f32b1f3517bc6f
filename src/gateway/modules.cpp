/*
 * Finds a module by a linear search, the first match winning, and splits the allow list into
 * address blocks. A returned pointer refers into the list passed in and lasts no longer than that
 * list. One bad entry fails the whole allow list.
 */
#include "modules.h"

#include "address.h"
#include "shown.h"

namespace korvel::gateway {

const Module* byUnit(const Modules& modules, int unit) {
    // Unit 0 marks a module without a unit, so asking for 0 finds nothing even where modules carry
    // it.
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
        const auto block = parseBlock(entry);
        if (!block) {
            error = quote(entry) + " is no address A.B.C.D or block A.B.C.D/N";
            return std::nullopt;
        }
        blocks.push_back(*block);
    }
    if (blocks.empty()) {
        error = "the list names no address";
        return std::nullopt;
    }
    return blocks;
}

} // namespace korvel::gateway
