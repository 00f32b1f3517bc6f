// The modules a run talks to, written as the technician knows them: one address or name, a
// comma list, an address range, a CIDR block, or @FILE with one entry a line. korvelctl, the
// library and the simulator read hosts through this one reader.
#pragma once

#include "client.h"
#include "expected.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::client {

// A /8 would be 16 million modules: far more than any plant, and most likely a typing error.
inline constexpr std::size_t kMaxTargets = 65536;

// The contents of a host file, or nothing with `why` set.
using ReadFile =
    std::function<std::optional<std::string>(const std::string& name, std::string* why)>;

struct HostRules {
    // For entries without ":PORT".
    int defaultPort = 0;
    // Whether an entry may name its own port; where not, ":PORT" is refused.
    bool ownPorts = true;
    // Reads @FILE entries; without one they are refused.
    ReadFile readFile = {};
    // Where a module's place in the list means something (the gateway's module N is unit N),
    // a module named twice is refused rather than dropped, which would move the rest up.
    bool refuseRepeats = false;
};

// Duplicates are dropped (or refused, see HostRules); the order is kept. Names follow isHostName,
// addresses are dotted quads in their one spelling: nothing else is ever handed to a lookup.
Expected<std::vector<Target>> parseHostList(std::string_view hosts, const HostRules& rules);

// The lines of a host file: `#` starts a comment, blank lines are skipped, a byte-order mark
// at the start is dropped. Failures name the file and line.
Expected<std::vector<Target>> parseHostFile(std::string_view contents, std::string_view fileName,
                                            const HostRules& rules);

} // namespace korvel::client
