/*
 * Checks a request PDU and turns it into a client command, then turns that command's result back
 * into an answer PDU. commandFor accepts functions 3, 6 and 16; a refusal comes back as a bare
 * exception code for exceptionAnswer to wrap. No state is kept between the two directions, so
 * answerFor needs the same command again to know the function code and what a write must echo.
 */
#include "modbus_pdu.h"

#include "registers.h"

namespace korvel::gateway {
namespace {

// High byte first: 0x01 0x02 gives 258. There is no bounds check, so callers test the PDU's size
// before reading.
int word(std::span<const std::uint8_t> pdu, std::size_t at) {
    return pdu[at] << 8 | pdu[at + 1];
}

void putWord(Pdu& pdu, int value) {
    pdu.push_back(static_cast<std::uint8_t>(value >> 8));
    pdu.push_back(static_cast<std::uint8_t>(value));
}

// Start 250 with count 6 ends exactly at 256 and passes; count 7 does not. The sum is taken in
// int, so a start near 65535 cannot wrap around.
bool inTable(int start, int count) {
    return start + count <= kRegisterCount;
}

} // namespace

std::variant<client::Command, ExceptionCode> commandFor(std::span<const std::uint8_t> pdu,
                                                    bool readOnly) {
    if (pdu.empty())
        return kIllegalFunction;
    const std::uint8_t function = pdu[0];
    switch (function) {
    case 3: {
        if (pdu.size() != 5)
            return kIllegalValue;
        const int start = word(pdu, 1), count = word(pdu, 3);
        if (count < 1 || count > kMaxReadCount)
            return kIllegalValue;
        if (!inTable(start, count))
            return kIllegalAddress;
        return client::readRange(start, count);
    }
    case 6: {
        if (readOnly)
            return kIllegalFunction;
        if (pdu.size() != 5)
            return kIllegalValue;
        const int address = word(pdu, 1);
        if (!inTable(address, 1))
            return kIllegalAddress;
        return client::writeOne(address, static_cast<std::uint16_t>(word(pdu, 3)));
    }
    case 16: {
        if (readOnly)
            return kIllegalFunction;
        if (pdu.size() < 6)
            return kIllegalValue;
        const int start = word(pdu, 1), count = word(pdu, 3);
        const std::size_t bytes = pdu[5];
        // The byte count must agree with both the register count and the real size, which keeps
        // the loop below inside the PDU: 2 registers need a byte count of 4 and 10 bytes in all.
        if (count < 1 || count > kMaxWriteCount || bytes != 2u * static_cast<std::size_t>(count) ||
            pdu.size() != 6 + bytes)
            return kIllegalValue;
        if (!inTable(start, count))
            return kIllegalAddress;
        std::vector<std::uint16_t> values;
        for (int k = 0; k < count; ++k)
            values.push_back(
                static_cast<std::uint16_t>(word(pdu, 6 + 2 * static_cast<std::size_t>(k))));
        return client::writeRange(start, values);
    }
    default: return kIllegalFunction;
    }
}

Pdu exceptionAnswer(std::uint8_t function, ExceptionCode code) {
    return {static_cast<std::uint8_t>(function | kErrorFlag), code};
}

Pdu answerFor(const client::Command& command, const client::JobResult& result) {
    const auto function = static_cast<std::uint8_t>(command.function());
    switch (result.status) {
    case client::JobStatus::Done: return answerFor(command, result.outcomes.back());
    case client::JobStatus::Busy: return exceptionAnswer(function, kServerBusy);
    default: return exceptionAnswer(function, kTargetFailed);
    }
}

Pdu answerFor(const client::Command& command, const client::Outcome& outcome) {
    const auto function = static_cast<std::uint8_t>(command.function());
    switch (outcome.kind) {
    case client::OutcomeKind::Ok: break;
    case client::OutcomeKind::Refused:
        // The module's own exception code reaches the client unchanged; any other refusal becomes
        // kDeviceFailure.
        if (outcome.check.fault == AnswerFault::DeviceError)
            return exceptionAnswer(function, static_cast<ExceptionCode>(outcome.check.exceptionCode));
        return exceptionAnswer(function, kDeviceFailure);
    default: return exceptionAnswer(function, kTargetFailed);
    }
    Pdu pdu{function};
    switch (command.kind) {
    case client::CommandKind::ReadRange:
        // 125 registers make 250, which still fits this one byte.
        pdu.push_back(static_cast<std::uint8_t>(2 * outcome.values.size()));
        for (const std::uint16_t value : outcome.values)
            putWord(pdu, value);
        break;
    case client::CommandKind::WriteOne:
        putWord(pdu, command.start);
        putWord(pdu, command.values.at(0));
        break;
    // A range write is confirmed by start and count, without its values.
    default:
        putWord(pdu, command.start);
        putWord(pdu, command.count);
        break;
    }
    return pdu;
}

} // namespace korvel::gateway
