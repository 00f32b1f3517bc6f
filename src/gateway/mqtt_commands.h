// From an MQTT message on a command topic to what the bridge does with it: the client layer's
// steps, a poll, or a refusal with its reason; and the result message and log line that report
// it. No I/O, so that any topic and payload can be fuzzed through exactly what the bridge runs.
#pragma once

#include "modules.h"
#include "operations.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::gateway {

// A "set" of all 255 registers with a 100-unit text, every character escaped, is under 5 KiB:
// anything far larger is no command, and is refused before it is parsed or copied.
inline constexpr std::size_t kMaxPayload = 16384;
// The most characters of someone else's input a reason or a log line repeats.
inline constexpr std::size_t kMaxEcho = 40;

struct Incoming {
    std::string_view topic;
    std::string_view payload; // at most kMaxPayload + 1 bytes of it
    std::size_t size = 0;     // the payload's size as it arrived
    bool retained = false;
};

struct Order {
    Module module;
    std::string action;              // the topic after the module's name, made safe to repeat
    std::vector<client::Step> steps; // none: poll the module now (get)
};

struct Refusal {
    std::string name;   // the module's name as the topic gives it: the result goes there
    std::string action; // made safe to repeat
    std::string reason; // every echo of the input in it made safe and short
};

struct Ignored {}; // not a command, or the clearing of a retained one

using Interpreted = std::variant<Ignored, Order, Refusal>;

Interpreted parseCommand(std::string_view base, const Modules& modules, const Incoming& message,
                    bool readOnly);

// The payload of `<base>/<module>/result`; `time` is RFC 3339, `action` an Order's or a
// Refusal's.
std::string resultMessage(std::string_view time, std::string_view action, bool ok,
                          std::string_view error, std::string_view detail);
// A failed command's log line; `name` as the topic gave it.
std::string resultLine(std::string_view name, std::string_view action, std::string_view error,
                       std::string_view detail);

} // namespace korvel::gateway
