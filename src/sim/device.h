// The simulated module's side of the protocol: its registers and the answer to each frame.
#pragma once

#include "exception_codes.h"
#include "protocol.h"
#include "registers.h"

namespace korvel::sim {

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
