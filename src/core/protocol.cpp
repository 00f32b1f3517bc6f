/*
 * Requests are built, answers measured and checked, and read values copied into the register
 * table, all without state kept between calls. The length functions judge a partial answer by its
 * first byte, and the check functions then name the first fault they find. decodeRegisters does
 * not look at the function code, so checkReadAnswer has to pass first. Values of 16 bits travel
 * high byte first.
 */
#include "protocol.h"

#include <algorithm>

namespace korvel {
namespace {

// The five bytes are the function, then two fields with a zero high byte. The mask cuts silently:
// 256 would go out as 0.
Frame header(Function function, int addressField, int secondField) {
    return {static_cast<std::uint8_t>(function), 0, static_cast<std::uint8_t>(addressField & 0xFF),
            0, static_cast<std::uint8_t>(secondField & 0xFF)};
}

void appendValue(Frame& frame, std::uint16_t value) {
    frame.push_back(static_cast<std::uint8_t>(value >> 8));
    frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

} // namespace

Frame readRegistersFrame(int start, int count) {
    return header(Function::ReadRegisters, start, count);
}

// The value keeps both its bytes, unlike the second field of header: 1000 goes out as 03 E8.
Frame writeRegisterFrame(int address, std::uint16_t value) {
    Frame frame{static_cast<std::uint8_t>(Function::WriteRegister), 0,
                static_cast<std::uint8_t>(address & 0xFF)};
    appendValue(frame, value);
    return frame;
}

Frame writeRegistersFrame(int start, std::span<const std::uint16_t> values) {
    Frame frame = header(Function::WriteRegisters, start, static_cast<int>(values.size()));
    frame.reserve(frame.size() + 2 * values.size());
    for (std::uint16_t value : values)
        appendValue(frame, value);
    return frame;
}

std::string hexDump(Bytes bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(3 * bytes.size());
    for (std::uint8_t byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
        out.push_back(' ');
    }
    return out;
}

std::size_t readAnswerLength(int count, Bytes received) {
    if (received.empty())
        return 0;
    // The flag on any function code ends the answer at two bytes; whether the code belongs to the
    // request is left to the check.
    if (received[0] & kErrorFlag)
        return 2;
    // A negative count is taken as 0, since converting it to size_t would ask for a huge answer.
    // Ten registers need 22 bytes.
    return 2 + 2 * static_cast<std::size_t>(std::max(count, 0));
}

AnswerCheck checkReadAnswer(int count, Bytes answer) {
    constexpr auto kRead = static_cast<std::uint8_t>(Function::ReadRegisters);
    if (answer.empty())
        return {AnswerFault::Incomplete};
    // The error form is tested before the plain code, because 0x83 differs from 3 and would
    // otherwise be reported as WrongFunction.
    if (answer[0] == (kRead | kErrorFlag)) {
        if (answer.size() < 2)
            return {AnswerFault::Incomplete};
        return {AnswerFault::DeviceError, answer[1]};
    }
    if (answer[0] != kRead)
        return {AnswerFault::WrongFunction};
    // Byte 1 is a one-byte count that cannot hold 510 for 255 registers, so it is not checked.
    if (answer.size() < readAnswerLength(count, answer))
        return {AnswerFault::Incomplete};
    return {};
}

std::size_t writeAnswerLength(Bytes received) {
    if (received.empty())
        return 0;
    return received[0] & kErrorFlag ? 2 : 5;
}

AnswerCheck checkWriteAnswer(Function function, int address, int second, Bytes answer) {
    const auto code = static_cast<std::uint8_t>(function);
    if (answer.empty())
        return {AnswerFault::Incomplete};
    // A lone error byte already counts as the refusal, with code 0 in place of the one that did
    // not arrive; checkReadAnswer calls the same case Incomplete.
    if (answer[0] == (code | kErrorFlag))
        return {AnswerFault::DeviceError, answer.size() > 1 ? answer[1] : std::uint8_t{0}};
    if (answer[0] != code)
        return {AnswerFault::WrongFunction};
    // The echo is the request's first five bytes, built as the request was.
    const Frame echo = function == Function::WriteRegister
                           ? writeRegisterFrame(address, static_cast<std::uint16_t>(second))
                           : header(function, address, second);
    // Only bytes that arrived are compared. For a write to address 10, the answer 06 00 0B gives
    // WrongAddress although two bytes are still due.
    const std::size_t arrived = std::min<std::size_t>(answer.size(), 5);
    for (std::size_t at = 1; at < arrived; ++at) {
        if (answer[at] == echo[at])
            continue;
        // Bytes 1 and 2 hold the address, 3 and 4 the value or the count.
        if (at <= 2)
            return {AnswerFault::WrongAddress};
        return {function == Function::WriteRegister ? AnswerFault::WrongValue
                                                    : AnswerFault::WrongCount};
    }
    if (answer.size() < writeAnswerLength(answer))
        return {AnswerFault::Incomplete};
    return {};
}

void decodeRegisters(Bytes answer, int start, int count, RegisterTable& regs) {
    // A negative count would turn into a huge size_t, and an answer under two bytes would make the
    // subtraction below wrap.
    if (start < 0 || count <= 0 || answer.size() < 2)
        return;
    // An odd last byte is dropped: 7 bytes hold two values.
    const std::size_t inAnswer = (answer.size() - 2) / 2;
    // A start past the table leaves room for 0 values instead of a negative number turned
    // unsigned.
    const std::size_t inTable = start < kRegisterCount ? kRegisterCount - start : 0;
    const std::size_t n = std::min({static_cast<std::size_t>(count), inAnswer, inTable});
    for (std::size_t k = 0; k < n; ++k)
        regs[start + k] = static_cast<std::uint16_t>(answer[2 + 2 * k] << 8 | answer[3 + 2 * k]);
}

} // namespace korvel
