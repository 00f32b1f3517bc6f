// Standard Modbus requests turned into the module's own commands, and the commands' outcomes
// turned back into standard answers. Plain values both ways, so the rules can be checked
// without a socket.
#pragma once

#include "client.h"
#include "scheduler.h"
#include "exception_codes.h"

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace korvel::gateway {

// Modbus's own limits on one request's register count.
inline constexpr int kMaxReadCount = 125;
inline constexpr int kMaxWriteCount = 123;

using Pdu = std::vector<std::uint8_t>;

// The command that carries `pdu` (function code onward) to a module, or the exception that
// refuses it before anything is sent.
std::variant<client::Command, ExceptionCode> commandFor(std::span<const std::uint8_t> pdu,
                                                    bool readOnly);

// The answer PDU for a command's outcome.
Pdu answerFor(const client::Command& command, const client::Outcome& outcome);
// The same for its job's result: 06 for a module whose queue was full, 0B for a request whose
// time ran out (or was given up) before the module answered.
Pdu answerFor(const client::Command& command, const client::JobResult& result);
Pdu exceptionAnswer(std::uint8_t function, ExceptionCode code);

} // namespace korvel::gateway
