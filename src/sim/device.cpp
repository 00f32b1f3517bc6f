/*
 * Answers request frames from an in-memory register table. A frame is a function byte followed by
 * two 16-bit fields, and for a multiple write the values. answer() checks function, length and
 * address range before it stores anything, so a refused request changes no register. Both kinds of
 * write go through store(), which passes over the registers marked by ignoreWritesTo(), and a
 * restart comes only after the values are stored.
 */
#include "device.h"

#include "text_registers.h"

#include <algorithm>

namespace korvel::sim {
namespace {

constexpr std::uint8_t kRead = static_cast<std::uint8_t>(Function::ReadRegisters);
constexpr std::uint8_t kWriteOne = static_cast<std::uint8_t>(Function::WriteRegister);
constexpr std::uint8_t kWriteMany = static_cast<std::uint8_t>(Function::WriteRegisters);

// High byte first: 0x01 0xF6 gives 1 * 256 + 246 = 502. The caller must have checked that the
// frame reaches at + 1.
int field(Bytes frame, std::size_t at) {
    return frame[at] << 8 | frame[at + 1];
}

// Added as int, so a large start and count cannot wrap round to a small sum as they would in 16
// bits.
bool inTable(int start, int count) {
    return start + count <= kRegisterCount;
}

} // namespace

Frame exceptionAnswer(std::uint8_t function, std::uint8_t code) {
    return {static_cast<std::uint8_t>(function | kErrorFlag), code};
}

Device::Device() {
    registers.fill(0);
    // Factory settings: seven colour ranges of 100 each with colours 1..7, the network block,
    // brightness 80, font 1, mode 0, scroll speed 5, text colour 2 and the text KORVEL.
    static constexpr std::uint16_t kNetwork[] = {192, 168, 10,  50, 255, 255, 255,
                                                 0,   192, 168, 10, 1,   502};
    // Advances only on Network registers, so kNetwork fills them in register order and must hold a
    // value for each.
    int network = 0;
    for (int reg = 0; reg < kRegisterCount; ++reg) {
        switch (registerInfo(reg).kind) {
        case RegisterKind::ColourRange: {
            // Registers 5, 6 and 7 all give n = 2, with parts 0, 1 and 2, and so get 100, 199 and
            // 2.
            const int n = (reg + 1) / 3;
            const int part = (reg + 1) % 3; // min, max, colour number
            registers[reg] = static_cast<std::uint16_t>(part == 0   ? (n - 1) * 100
                                                        : part == 1 ? n * 100 - 1
                                                                    : n);
            break;
        }
        case RegisterKind::Network: registers[reg] = kNetwork[network++]; break;
        default: break;
        }
    }
    registers[kVersionRegister] = 101;
    registers[37] = 80; // brightness
    registers[50] = 1;  // font
    registers[51] = 0;  // mode
    registers[52] = 5;  // scroll speed
    registers[53] = 2;  // text colour
    storeText(u"KORVEL", registers);
}

void Device::ignoreWritesTo(int reg) {
    if (reg >= 0 && reg < kRegisterCount)
        ignored_[reg] = true;
}

// Does not check `reg`: answer() must have passed the address through inTable() first.
void Device::store(int reg, std::uint16_t value) {
    if (!ignored_[reg])
        registers[reg] = value;
}

void Device::restart() {
    // Volatile state only; the settings survive a restart.
    for (int reg = 0; reg < kRegisterCount; ++reg) {
        const RegisterKind kind = registerInfo(reg).kind;
        if (kind == RegisterKind::Runtime || kind == RegisterKind::RestartCommand)
            registers[reg] = 0;
    }
    ++restarts;
}

Frame Device::answer(Bytes frame) {
    if (frame.empty())
        return exceptionAnswer(0, kIllegalFunction);
    const std::uint8_t function = frame[0];
    if (function != kRead && function != kWriteOne && function != kWriteMany)
        return exceptionAnswer(function, kIllegalFunction);
    // Both fields end at byte 5, so the reads at offsets 1 and 3 below rely on this check.
    if (frame.size() < 5)
        return exceptionAnswer(function, kIllegalValue);

    const int address = field(frame, 1);
    if (function == kWriteOne) {
        if (!inTable(address, 1))
            return exceptionAnswer(function, kIllegalAddress);
        const auto value = static_cast<std::uint16_t>(field(frame, 3));
        store(address, value);
        // Judged by the value sent, not the one stored, so a restart register whose writes are
        // ignored still restarts the module.
        if (registerInfo(address).kind == RegisterKind::RestartCommand && value == kRestartCode)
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

    // The values start at offset 5, directly after the count: three registers need 5 + 6 = 11
    // bytes. Bytes beyond that are not read.
    if (frame.size() < 5 + 2 * static_cast<std::size_t>(count))
        return exceptionAnswer(function, kIllegalValue);
    // The restart waits until the loop is done; run inside it, values stored later would escape
    // the clearing of the volatile registers.
    bool restartOrdered = false;
    for (int k = 0; k < count; ++k) {
        const auto value = static_cast<std::uint16_t>(field(frame, 5 + 2 * k));
        store(address + k, value);
        restartOrdered |=
            registerInfo(address + k).kind == RegisterKind::RestartCommand && value == kRestartCode;
    }
    if (restartOrdered)
        restart();
    return Frame(frame.begin(), frame.begin() + 5);
}

} // namespace korvel::sim
