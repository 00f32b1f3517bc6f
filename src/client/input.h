// Rules for input every front end shares (korvelctl, the library, the gateway's options and
// commands), each written once here or in the core readers it names, so that one input gets one
// answer and one reason whichever way it comes in. A reason quotes the input as quote() shows it.
// Numbers: decimal() and decimalIn(), ports: readPort() (decimal.h); hosts, ranges and blocks:
// parseHostList() (hosts.h); a register's value: readRegisterValue() (register_values.h).
#pragma once

#include "expected.h"

#include <string>
#include <string_view>

namespace korvel::client {

// A connect or answer time limit, in milliseconds: 1 ms up to an hour.
inline constexpr int kMinTimeLimitMs = 1;
inline constexpr int kMaxTimeLimitMs = 3600000;

// The display text as the module is to show it. Refused, never cut: bytes that are not UTF-8, a
// NUL (the display ends its text there, so what follows would be written and never shown), more
// UTF-16 code units than the display holds (kMaxTextLength).
Expected<std::u16string> readDisplayText(std::string_view utf8);

} // namespace korvel::client
