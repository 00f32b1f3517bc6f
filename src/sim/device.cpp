#include "device.h"

#include "text_registers.h"

#include <algorithm>

namespace korvel::sim {
namespace {

constexpr std::uint8_t kRead = static_cast<std::uint8_t>(Function::ReadRegisters);
constexpr std::uint8_t kWriteOne = static_cast<std::uint8_t>(Function::WriteRegister);
constexpr std::uint8_t kWriteMany = static_cast<std::uint8_t>(Function::WriteRegisters);

int field(Bytes frame, std::size_t at) {
    return frame[at] << 8 | frame[at + 1];
}

bool inTable(int start, int count) {
    return start + count <= kRegisterCount;
}

} // namespace

Frame exceptionAnswer(std::uint8_t function, std::uint8_t code) {
    return {static_cast<std::uint8_t>(function | kErrorFlag), code};
}

Device::Device() {
    registers.fill(0);
    // Seven colour ranges: min, max and colour number each.
    for (int n = 1; n <= 7; ++n) {
        registers[3 * n - 1] = static_cast<std::uint16_t>((n - 1) * 100);
        registers[3 * n] = static_cast<std::uint16_t>(n * 100 - 1);
        registers[3 * n + 1] = static_cast<std::uint16_t>(n);
    }
    registers[kVersionRegister] = 101;
    const std::uint16_t settings[] = {192, 168, 10, 50, 255, 255, 255, 0, 192, 168, 10, 1, 502, 80};
    std::copy(std::begin(settings), std::end(settings), registers.begin() + 24);
    registers[50] = 1; // font
    registers[51] = 0; // mode
    registers[52] = 5; // scroll speed
    registers[53] = 2; // text colour
    storeText(u"KORVEL", registers);
}

void Device::restart() {
    // Volatile state only; the settings survive a restart.
    registers[0] = 0;
    registers[1] = 0;
    registers[kRestartRegister] = 0;
    ++restarts;
}

Frame Device::answer(Bytes frame) {
    if (frame.empty())
        return exceptionAnswer(0, kIllegalFunction);
    const std::uint8_t function = frame[0];
    if (function != kRead && function != kWriteOne && function != kWriteMany)
        return exceptionAnswer(function, kIllegalFunction);
    if (frame.size() < 5)
        return exceptionAnswer(function, kIllegalValue);

    const int address = field(frame, 1);
    if (function == kWriteOne) {
        if (!inTable(address, 1))
            return exceptionAnswer(function, kIllegalAddress);
        registers[address] = static_cast<std::uint16_t>(field(frame, 3));
        if (address == kRestartRegister && registers[address] == kRestartCode)
            restart();
        return Frame(frame.begin(), frame.begin() + 5);
    }

    const int count = field(frame, 3);
    if (!inTable(address, count))
        return exceptionAnswer(function, kIllegalAddress);
    if (function == kRead) {
        Frame reply{kRead, static_cast<std::uint8_t>((2 * count) & 0xFF)};
        for (int k = 0; k < count; ++k) {
            reply.push_back(static_cast<std::uint8_t>(registers[address + k] >> 8));
            reply.push_back(static_cast<std::uint8_t>(registers[address + k] & 0xFF));
        }
        return reply;
    }

    if (frame.size() < 5 + 2 * static_cast<std::size_t>(count))
        return exceptionAnswer(function, kIllegalValue);
    for (int k = 0; k < count; ++k)
        registers[address + k] = static_cast<std::uint16_t>(field(frame, 5 + 2 * k));
    const bool restartOrdered = address <= kRestartRegister && kRestartRegister < address + count &&
                                registers[kRestartRegister] == kRestartCode;
    if (restartOrdered)
        restart();
    return Frame(frame.begin(), frame.begin() + 5);
}

} // namespace korvel::sim
