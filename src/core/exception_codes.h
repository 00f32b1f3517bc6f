// The exception codes of Modbus error answers: those a module sends of its own, and those a
// gateway adds for what happens between its client and the module.
#pragma once

#include <cstdint>

namespace korvel {

enum ExceptionCode : std::uint8_t {
    kIllegalFunction = 0x01,
    kIllegalAddress = 0x02,
    kIllegalValue = 0x03,
    kDeviceFailure = 0x04,
    kServerBusy = 0x06,
    kPathUnavailable = 0x0A,
    kTargetFailed = 0x0B,
};

} // namespace korvel
