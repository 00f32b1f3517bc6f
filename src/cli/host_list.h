// The modules a korvelctl run talks to, written as the technician knows them: one address or
// name, a comma list, an address range, a CIDR block, or @FILE with one entry a line.
#pragma once

#include "client.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli {

using client::Target;

struct HostList {
    std::vector<Target> targets;
    std::string error; // empty when the list parsed; else one line naming the bad entry
    bool ok() const { return error.empty(); }
};

// A /8 would be 16 million modules: far more than any plant, and most likely a typing error.
inline constexpr std::size_t kMaxTargets = 65536;

// Entries without ":PORT" take `defaultPort`. Duplicates are dropped; the order is kept.
HostList parseHostList(std::string_view hosts, int defaultPort);

// The same for the lines of a host file: `#` starts a comment, blank lines are skipped.
HostList parseHostFile(std::string_view contents, int defaultPort, std::string_view fileName);

} // namespace korvel::cli
