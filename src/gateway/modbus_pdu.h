// Standard Modbus requests turned into the module's own commands, and the commands' outcomes
// turned back into standard answers. Plain values both ways, so the rules can be checked
// without a socket.
#pragma once

#include "client.h"

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace korvel::gateway {

enum Exception : std::uint8_t {
    kIllegalFunction = 0x01,
    kIllegalAddress = 0x02,
    kIllegalValue = 0x03,
    kDeviceFailure = 0x04,
    kServerBusy = 0x06,
    kPathUnavailable = 0x0A,
    kTargetFailed = 0x0B,
};

// Modbus's own limits on one request's register count.
inline constexpr int kMaxReadCount = 125;
inline constexpr int kMaxWriteCount = 123;

using Pdu = std::vector<std::uint8_t>;

// The command that carries `pdu` (function code onward) to a module, or the exception that
// refuses it before anything is sent.
std::variant<client::Command, Exception> commandFor(std::span<const std::uint8_t> pdu,
                                                    bool readOnly);

// The answer PDU for a command's outcome.
Pdu answerFor(const client::Command& command, const client::Outcome& outcome);
Pdu exceptionAnswer(std::uint8_t function, Exception code);

} // namespace korvel::gateway
