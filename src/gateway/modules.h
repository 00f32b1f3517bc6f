// The modules a gateway serves: each with its Modbus unit and the name its MQTT topics carry.
#pragma once

#include "address.h"
#include "client.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::gateway {

// Modbus units 1..247 address devices; 0 is broadcast and 248..255 are reserved.
inline constexpr int kMaxUnit = 247;

struct Module {
    int unit = 0;     // 0: no Modbus unit (past 247, or none given in the config)
    std::string name; // in topics: the address as written, or the config's name
    client::Target target;
};

using Modules = std::vector<Module>;
using SharedModules = std::shared_ptr<const Modules>;

const Module* byUnit(const Modules& modules, int unit);
const Module* byName(const Modules& modules, std::string_view name);

// The client addresses the Modbus server accepts: "A.B.C.D" or "A.B.C.D/N", comma separated
// (host bits are dropped: 10.0.0.5/24 lets in 10.0.0.0/24); the error names the bad entry.
std::optional<std::vector<AddressBlock>> parseAllowList(std::string_view text, std::string& error);

} // namespace korvel::gateway
