// One command on one module: a typed request goes in, an outcome value comes out. The request
// keeps its start, count and values from build to decode, so the answer is checked and decoded
// against what was asked, never against bytes read back out of a send buffer. prepare() and
// complete() are the two halves around the link's exchange, so an engine that runs many
// exchanges at once can use them around its own.
#pragma once

#include "exchange.h"
#include "protocol.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::client {

enum class CommandKind { ReadRange, WriteOne, WriteRange, Text, Restart };

struct Command {
    CommandKind kind = CommandKind::ReadRange;
    int start = 0;                     // first register read or written
    int count = 0;                     // registers read or written
    std::vector<std::uint16_t> values; // the values written, start onward
    Frame frame;                       // built by the core's frame builders

    bool isRead() const { return kind == CommandKind::ReadRange; }
    Function function() const { return static_cast<Function>(frame.at(0)); }
};

// The window's and the command line's operations. Input is expected inside the protocol's
// limits (isValidRange); front ends refuse anything else before they build a command.
Command readRange(int start, int count);
Command readAll(); // registers 0..254, the window's "Read all registers"
Command writeOne(int address, std::uint16_t value);
Command writeRange(int start, std::span<const std::uint16_t> values);
// The display text: its length in register 54 and its code units from 55 on, as one
// function-16 frame; the closing 0 is not sent.
Command text(std::u16string_view text);
Command restart();

struct Target {
    std::string host;
    int port = 0;
    bool operator==(const Target&) const = default;
};

enum class OutcomeKind {
    Ok,
    NoConnection,
    NothingReceived,
    IoError,   // the connection broke after the connect; `error` has the system's text
    Refused,   // an answer arrived but failed its check; see `check`
    Abandoned, // the caller gave the exchange up
    // The system refused another socket (too many open files): more commands at once than the
    // open-files limit allows, not a fault of the module.
    OutOfSockets,
};

// Why a command ended as it did, finer than its kind: the link's detail (connect refused or
// timed out, unreachable, name not found, out of sockets, reset, closed empty, silent, the rest
// of an answer late).
using Detail = link::Detail;

struct Outcome {
    OutcomeKind kind = OutcomeKind::NoConnection;
    Detail detail = Detail::None;
    AnswerCheck check;
    Frame sent;
    std::vector<std::uint8_t> received;
    // The system's text where it gave one (its errno text, or the lookup's).
    std::string error;
    // A read's values, registers start..start + count - 1 of the command.
    std::vector<std::uint16_t> values;

    bool ok() const { return kind == OutcomeKind::Ok; }
    // Bytes arrived, whether or not they passed their check.
    bool answered() const { return kind == OutcomeKind::Ok || kind == OutcomeKind::Refused; }
};

// Sees every frame on its way out (once the connection is made) and every answer that arrived.
class Observer {
public:
    virtual ~Observer() = default;
    virtual void sending(const Target& target, Bytes frame) = 0;
    virtual void received(const Target& target, Bytes answer) = 0;
};

// How a write's answer is judged.
enum class WriteCheck {
    // Its function code and its echo of address and value or count must agree with the write:
    // nothing less tells that the module took it.
    Echo,
    // Only the module's error answer is refused; any other first arrival is taken. The window's
    // rule, whose log shows the user what arrived.
    ErrorOnly,
};

// The link's request for `command`; its frame refers to command.frame, which must outlive it.
// A read's answer is collected whole, and so is a write's when its echo is checked; under the
// window's rule a write's answer is the first arrival.
link::Request prepare(const Command& command, const Target& target,
                      WriteCheck writeCheck = WriteCheck::Echo);
// Checks and decodes the link's result against the command that asked for it; its answer and
// text move into the outcome.
Outcome complete(const Command& command, link::Result result,
                 WriteCheck writeCheck = WriteCheck::Echo);

} // namespace korvel::client
