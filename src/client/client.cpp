/*
 * Builds the commands for the device and turns what the link brings back into an outcome. A
 * command carries both its finished frame and the start, count and values behind it, so that the
 * answer can later be checked against what was asked. prepare() makes the link request from a
 * command, and complete() takes the link's result for that same command with the same write check.
 * Nothing here does any input or output itself.
 */
#include "client.h"

#include "text_registers.h"

#include <algorithm>

namespace korvel::client {
namespace {

Command makeWrite(CommandKind kind, int start, std::vector<std::uint16_t> values, Frame frame) {
    Command command;
    command.kind = kind;
    command.start = start;
    command.count = static_cast<int>(values.size());
    command.values = std::move(values);
    command.frame = std::move(frame);
    return command;
}

AnswerCheck checkWrite(const Command& command, Bytes answer, WriteCheck rule) {
    const Function function = command.function();
    // The second field of a write's answer depends on the function: a single write is matched by
    // value, a range write by count. Writing 80 to register 37 expects 80, while writing ten
    // registers expects 10. The test for empty values keeps front() off an empty vector.
    const int second = function == Function::WriteRegister && !command.values.empty()
                           ? command.values.front()
                           : command.count;
    AnswerCheck check = checkWriteAnswer(function, command.start, second, answer);
    // Under ErrorOnly an error reported by the device still counts, but any other fault, such as
    // an echo that does not match, is replaced by a fresh check.
    if (rule == WriteCheck::ErrorOnly && check.fault != AnswerFault::DeviceError)
        check = {};
    return check;
}

} // namespace

Command readRange(int start, int count) {
    Command command;
    command.kind = CommandKind::ReadRange;
    command.start = start;
    command.count = count;
    command.frame = readRegistersFrame(start, count);
    return command;
}

Command readAll() {
    return readRange(0, 255);
}

Command writeOne(int address, std::uint16_t value) {
    return makeWrite(CommandKind::WriteOne, address, {value}, writeRegisterFrame(address, value));
}

Command writeRange(int start, std::span<const std::uint16_t> values) {
    return makeWrite(CommandKind::WriteRange, start, {values.begin(), values.end()},
                     writeRegistersFrame(start, values));
}

Command text(std::u16string_view text) {
    RegisterTable regs{};
    // storeText() fills a table for the whole device and says which part it used; only that part
    // is sent, so registers outside it are left alone.
    const RegisterRange range = storeText(text, regs);
    const auto values = std::span(regs).subspan(range.start, range.count);
    return makeWrite(CommandKind::Text, range.start, {values.begin(), values.end()},
                     writeRegistersFrame(range.start, values));
}

Command restart() {
    return makeWrite(CommandKind::Restart, kRestartRegister, {kRestartCode},
                     writeRegisterFrame(kRestartRegister, kRestartCode));
}

link::Request prepare(const Command& command, const Target& target, WriteCheck writeCheck) {
    link::Request request{target.host, target.port, command.frame, {}};
    if (command.isRead()) {
        // Copied into the lambda, as the request may outlive the command it was made from.
        const int count = command.count;
        request.wholeLength = [count](Bytes received) { return readAnswerLength(count, received); };
    } else if (writeCheck == WriteCheck::Echo) {
        request.wholeLength = [](Bytes received) { return writeAnswerLength(received); };
    }
    return request;
}

Outcome complete(const Command& command, link::Result result, WriteCheck writeCheck) {
    Outcome outcome;
    outcome.sent = command.frame;
    outcome.detail = result.detail;
    outcome.error = std::move(result.error);
    // Every status except Received returns from here, with the detail and error set but no
    // received bytes or values.
    switch (result.status) {
    case link::Status::ConnectFailed:
        outcome.kind = result.detail == Detail::OutOfSockets ? OutcomeKind::OutOfSockets
                                                             : OutcomeKind::NoConnection;
        return outcome;
    case link::Status::NothingReceived: outcome.kind = OutcomeKind::NothingReceived; return outcome;
    case link::Status::Abandoned: outcome.kind = OutcomeKind::Abandoned; return outcome;
    case link::Status::IoError: outcome.kind = OutcomeKind::IoError; return outcome;
    case link::Status::Received: break;
    }
    outcome.received = std::move(result.answer);
    const Bytes answer(outcome.received);
    outcome.check = command.isRead() ? checkReadAnswer(command.count, answer)
                                     : checkWrite(command, answer, writeCheck);
    if (!outcome.check.ok()) {
        // A refused answer keeps its bytes and the failed check for the report, while values stays
        // empty.
        outcome.kind = OutcomeKind::Refused;
        return outcome;
    }
    outcome.kind = OutcomeKind::Ok;
    if (command.isRead()) {
        // The check above has made sure that all of them arrived.
        outcome.values.resize(static_cast<std::size_t>(std::max(command.count, 0)));
        // The registers start after the answer's first two bytes, high byte first: 0x01 0x7C
        // becomes 0x017C, which is 380.
        const std::uint8_t* pair = answer.data() + 2;
        for (std::uint16_t& value : outcome.values) {
            value = static_cast<std::uint16_t>(pair[0] << 8 | pair[1]);
            pair += 2;
        }
    }
    return outcome;
}

} // namespace korvel::client
