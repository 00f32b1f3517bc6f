// Request frames of the device's register protocol, the checks a read or write answer must pass
// before it is trusted, the decoding of read answers and the hex dump used by the log.
#pragma once

#include "registers.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvel {

using Bytes = std::span<const std::uint8_t>;
using Frame = std::vector<std::uint8_t>;

// Both the request and the answer buffer of the window hold this many bytes.
inline constexpr std::size_t kFrameBufferSize = 1024;

enum class Function : std::uint8_t {
    ReadRegisters = 3,
    WriteRegister = 6,
    WriteRegisters = 16,
};
inline constexpr std::uint8_t kErrorFlag = 0x80;

// Addresses and counts travel as 16-bit fields whose high byte is always 0: only their low
// 8 bits reach the device. Callers refuse out-of-range input before they get here.
Frame readRegistersFrame(int start, int count);
Frame writeRegisterFrame(int address, std::uint16_t value);
// The count field is the number of values; unlike Modbus there is no byte-count byte.
Frame writeRegistersFrame(int start, std::span<const std::uint16_t> values);

// "03 AB " for {3, 171}: two upper-case digits and a blank for every byte.
std::string hexDump(Bytes bytes);

enum class AnswerFault {
    None,
    DeviceError,   // the device answered with the error flag set; see exceptionCode
    WrongFunction, // byte 0 is neither the echoed function nor its error form
    Incomplete,    // fewer bytes than the request calls for
    // A write's echo that disagrees with the write: the address, the value (function 6) or the
    // count (function 16).
    WrongAddress,
    WrongValue,
    WrongCount,
};

struct AnswerCheck {
    AnswerFault fault = AnswerFault::None;
    std::uint8_t exceptionCode = 0;
    bool ok() const { return fault == AnswerFault::None; }
};

// Number of bytes that make a read answer whole, judged from what has arrived so far: an
// error answer is 2 bytes, a data answer 2 + 2 * count. Returns 0 while nothing is known.
std::size_t readAnswerLength(int count, Bytes received);

AnswerCheck checkReadAnswer(int count, Bytes answer);
// Number of bytes that make a write answer whole, judged from what has arrived so far: an error
// answer is 2 bytes, the echo 5. Returns 0 while nothing is known.
std::size_t writeAnswerLength(Bytes received);
// A write's answer must carry the write's function code (its error form is the module's refusal)
// and echo its address and, for function 6, the value or, for 16, the count, whole: an echo cut
// short cannot tell that the module took the write. A mismatch in the bytes that did arrive is
// named before their shortness. `second` is the value written (function 6) or the count (16).
AnswerCheck checkWriteAnswer(Function function, int address, int second, Bytes answer);

// Decodes `count` values from a checked read answer into regs[start] onward. Registers past
// the table and values the answer does not hold are left alone.
void decodeRegisters(Bytes answer, int start, int count, RegisterTable& regs);

} // namespace korvel
