/*
 * Sorts the end of an exchange into a Kind with an English reason, and gives each Kind its exit
 * code, names and help from one table. kindOf() and reasonOf() take an Outcome apart the same way:
 * first by its own kind, then, for Refused, by the fault found in the answer. Reasons are finer
 * than kinds, so two outcomes of one Kind can read differently. The table is constant and static,
 * so the references and spans handed out stay valid.
 */
#include "kinds.h"

#include <cstdio>

namespace korvel::client {
namespace {

// Windows has no ulimit and no SIGTERM: its sockets are limited by the system alone, and a
// console ends a program with Ctrl+C.
#ifdef _WIN32
constexpr const char* kOutOfSocketsHelp = "the system refused another socket (lower --jobs)";
constexpr const char* kAbandonedHelp =
    "interrupted by Ctrl+C; with several modules, after the summary of what finished";
#else
constexpr const char* kOutOfSocketsHelp =
    "the system refused another socket (lower --jobs or raise ulimit -n)";
// 143 is 128 + 15, as exitForSignal() works it out for SIGTERM; the table's 130 is 128 + 2, for
// SIGINT.
constexpr const char* kAbandonedHelp =
    "interrupted by Ctrl+C (143 by SIGTERM); with several modules, after the summary of what "
    "finished";
#endif

// One row for each Kind, in rising order of exit code. kinds() hands the rows out in this order,
// so a new one belongs beside its code. Kinds may share a code: 3 stands for both no connection
// and out of sockets, 5 for the three sorts of bad answer.
constexpr KindInfo kTable[] = {
    {Kind::Ok, 0, "", "ok", "success"},
    {Kind::Differ, 1, "differ", "differ", "diff: the module differs from the file"},
    {Kind::RefusedInput, 2, "refused-input", "refused",
     "usage error or refused input, nothing sent: bad register address, value out of range, "
     "unknown register format, START/COUNT past 255, port outside 1..65535, unreadable or "
     "invalid settings file, a settings file with nothing to restore, bad host list"},
    {Kind::NoConnection, 3, "no-connection", "no connection", "no connection"},
    {Kind::OutOfSockets, 3, "out-of-sockets", "out of sockets", kOutOfSocketsHelp},
    {Kind::NothingReceived, 4, "nothing-received", "nothing received",
     "nothing received (also a connection broken before the answer)"},
    {Kind::ErrorAnswer, 5, "error-answer", "error answer", "the module sent an error answer"},
    {Kind::WrongFunction, 5, "wrong-function", "wrong function",
     "the answer carries the wrong function code"},
    {Kind::IncompleteAnswer, 5, "incomplete-answer", "incomplete answer",
     "the answer is incomplete"},
    {Kind::VerifyMismatch, 6, "verify-mismatch", "verify mismatch",
     "restore read back something other than it wrote"},
    {Kind::OutputFailed, 7, "output-failed", "output failed",
     "the output could not be written (a full disk, a closed stdout, a backup file that cannot "
     "be saved): what the modules answered is lost; a backup file that was there stays as it "
     "was"},
    {Kind::InternalFailure, kExitInternal, "internal-failure", "internal failure",
     "an internal failure (out of memory, say); the message names it"},
    {Kind::Abandoned, 130, "abandoned", "not finished", kAbandonedHelp},
};

} // namespace

std::span<const KindInfo> kinds() {
    return kTable;
}

const KindInfo& info(Kind kind) {
    for (const KindInfo& row : kTable)
        if (row.kind == kind)
            return row;
    // Reached only by a Kind without a row. Each has one; a value added to the enum alone would
    // come out here as ok with exit code 0, so the two must grow together.
    return kTable[0];
}

Kind kindOf(const Outcome& outcome) {
    // Without a default label, a compiler that warns about unhandled enumerators can point out a
    // new one here.
    switch (outcome.kind) {
    case OutcomeKind::Ok: return Kind::Ok;
    case OutcomeKind::NoConnection: return Kind::NoConnection;
    case OutcomeKind::OutOfSockets: return Kind::OutOfSockets;
    case OutcomeKind::NothingReceived:
    // A broken connection and silence share exit code 4; only reasonOf() tells them apart.
    case OutcomeKind::IoError: return Kind::NothingReceived;
    case OutcomeKind::Abandoned: return Kind::Abandoned;
    case OutcomeKind::Refused: break;
    }
    // Refused gets here: an answer came, and its check says what is wrong with it.
    switch (outcome.check.fault) {
    case AnswerFault::DeviceError: return Kind::ErrorAnswer;
    case AnswerFault::WrongFunction: return Kind::WrongFunction;
    case AnswerFault::Incomplete: return Kind::IncompleteAnswer;
    // An echo that disagrees with the write is an answer to some other request.
    case AnswerFault::WrongAddress:
    case AnswerFault::WrongValue:
    case AnswerFault::WrongCount: return Kind::WrongFunction;
    case AnswerFault::None: break;
    }
    // A refused answer whose check names no fault counts as incomplete; reasonOf() ends the same
    // way, so kind and reason agree.
    return Kind::IncompleteAnswer;
}

std::string reasonOf(const Outcome& outcome, const Limits& limits) {
    // The bytes received, added to the complaints about an answer's form; an error answer shows
    // its code instead.
    const std::string answer = " (answer: " + hexDump(outcome.received) + ")";
    switch (outcome.kind) {
    case OutcomeKind::Ok: return "ok";
    case OutcomeKind::NoConnection:
        return "no connection (refused, unreachable, unknown host or no answer to the connect "
               "within " +
               std::to_string(limits.connect.count()) + " ms)";
    case OutcomeKind::OutOfSockets:
        return "no connection: the system refused another socket (too many open files); lower "
               "--jobs or raise the open-files limit (ulimit -n)";
    case OutcomeKind::NothingReceived: return "the module sent nothing";
    case OutcomeKind::IoError: return "the connection broke before an answer: " + outcome.error;
    case OutcomeKind::Abandoned: return "abandoned";
    case OutcomeKind::Refused: break;
    }
    switch (outcome.check.fault) {
    case AnswerFault::DeviceError: {
        char code[8];
        // Padded to two hex digits: code 2 reads 02.
        std::snprintf(code, sizeof code, "%02X", outcome.check.exceptionCode);
        return std::string("the module answered with error code ") + code;
    }
    case AnswerFault::WrongFunction: return "the answer carries the wrong function code" + answer;
    case AnswerFault::WrongAddress: return "the answer echoes another address" + answer;
    case AnswerFault::WrongValue: return "the answer echoes another value" + answer;
    case AnswerFault::WrongCount: return "the answer echoes another count" + answer;
    case AnswerFault::Incomplete:
    case AnswerFault::None: break;
    }
    return "the answer is incomplete" + answer;
}

} // namespace korvel::client
