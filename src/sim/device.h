// The simulated module's side of the protocol: its registers and the answer to each frame.
#pragma once

#include "protocol.h"
#include "registers.h"

namespace korvel::sim {

enum ExceptionCode : std::uint8_t {
    kIllegalFunction = 0x01,
    kIllegalAddress = 0x02,
    kIllegalValue = 0x03,
    kDeviceFailure = 0x04,
};

class Device {
public:
    Device();

    // The answer to one request frame; writes change the registers, and the restart code in
    // the restart register restarts the module.
    Frame answer(Bytes frame);

    // Registers whose writes are answered as done but not stored, as a module with a failing
    // cell would; empty by default.
    void ignoreWritesTo(int reg);

    RegisterTable registers;
    int restarts = 0;

private:
    void restart();
    void store(int reg, std::uint16_t value);

    std::array<bool, kRegisterCount> ignored_{};
};

Frame exceptionAnswer(std::uint8_t function, std::uint8_t code);

} // namespace korvel::sim
