// The answer check and decode. Input: the start and count bytes of a read request, then the
// answer as it arrived, copied into a buffer of exactly its size.
#include "protocol.h"

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const int start = data[0];
    const int count = data[1];
    const std::size_t length = size - 2;
    auto answer = std::make_unique<std::uint8_t[]>(length);
    if (length > 0)
        std::memcpy(answer.get(), data + 2, length);
    const Bytes bytes(answer.get(), length);

    const AnswerCheck check = checkReadAnswer(count, bytes);
    if (check.ok() && (length < 2 + 2 * static_cast<std::size_t>(count) || bytes[0] != 3))
        std::abort();
    if (check.fault == AnswerFault::DeviceError && bytes[0] != 0x83)
        std::abort();
    const std::size_t whole = readAnswerLength(count, bytes);
    if (length > 0 && whole != ((bytes[0] & 0x80) ? 2 : 2 + 2 * static_cast<std::size_t>(count)))
        std::abort();

    RegisterTable regs;
    regs.fill(0xA5A5);
    decodeRegisters(bytes, start, count, regs);
    for (int reg = 0; reg < kRegisterCount; ++reg) {
        const bool inRange = reg >= start && reg < start + count;
        const std::size_t at = 2 + 2 * static_cast<std::size_t>(reg - start);
        if (!inRange || at + 1 >= length) {
            if (regs[reg] != 0xA5A5)
                std::abort(); // written outside the request or past the answer
        } else if (regs[reg] != (bytes[at] << 8 | bytes[at + 1])) {
            std::abort();
        }
    }

    // A write's answer passes only with the write's own function code; its error form never does.
    for (auto function : {Function::WriteRegister, Function::WriteRegisters}) {
        const AnswerCheck write = checkWriteAnswer(function, 37, 5, bytes);
        const auto code = static_cast<std::uint8_t>(function);
        const bool error = length > 0 && bytes[0] == (code | 0x80);
        if ((write.ok() && error) || (write.ok() && (length == 0 || bytes[0] != code)))
            std::abort();
        if (error && write.fault != AnswerFault::DeviceError)
            std::abort();
    }
    return 0;
}
