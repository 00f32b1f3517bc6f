/*
 * Turns the client layer's end of a command or an operation into a result code, an exception code
 * and a message, and holds the table behind the codes' names and texts. Both detailOf overloads
 * start from the outcome's kind; the one for a single command may then sharpen the code with what
 * the link or the echo check says. family() folds a detail back into the result that the C calls
 * return. The table is constant and nothing else is kept between calls, so no order of calls is
 * needed.
 */
#include "detail.h"

#include "kinds.h"

// The C handle's own name would clash with the namespace korvel.
#define KORVEL_HANDLE korvel_handle
#include "korvel.h"

namespace korvel::lib {
namespace {

// A code without a row here has no name, and korvel_strerror falls back to its generic texts for
// it. The strings are literals, so the pointers handed to C callers stay valid.
constexpr CodeInfo kCodes[] = {
    {KORVEL_OK, "", "success"},
    {KORVEL_EINPUT, "refused-input", "refused input: nothing was sent"},
    {KORVEL_ENOCONN, "no-connection",
     "no connection (refused, unreachable, unknown host, no answer to the connect within the "
     "time limit, or no socket left)"},
    {KORVEL_ENOANSWER, "nothing-received",
     "nothing received (also a connection broken before the answer)"},
    {KORVEL_EANSWER, "bad-answer",
     "the module sent an error answer, an answer with the wrong function code or an "
     "incomplete answer"},
    {KORVEL_EVERIFY, "verify-mismatch", "restore read back something other than it wrote"},
    {KORVEL_EOUTPUT, "output-failed", "the output could not be written"},
    {KORVEL_EINTERNAL, "internal-failure", "the library failed inside (out of memory, say)"},
    {KORVEL_EBUSY, "busy", "the handle is in a call on another thread: nothing was sent"},
    {KORVEL_ECANCELED, "abandoned", "cancelled: nothing more was sent"},
    {KORVEL_ECONNREFUSED, "connect-refused", "no connection: the host refused it"},
    {KORVEL_ECONNTIMEOUT, "connect-timeout",
     "no connection: no answer to the connect within the connect limit"},
    {KORVEL_EUNREACHABLE, "unreachable", "no connection: no route to the host or network"},
    {KORVEL_ENOHOST, "unknown-host", "no connection: the host name is not known"},
    {KORVEL_ENOSOCKETS, "out-of-sockets",
     "no connection: the system refused another socket (too many open files)"},
    {KORVEL_ESILENT, "silent", "nothing received within the answer limit"},
    {KORVEL_ECLOSED, "closed", "the module closed the connection without answering"},
    {KORVEL_ERESET, "reset", "the connection was reset before the answer"},
    {KORVEL_EEXCEPTION, "error-answer", "the module sent an error answer"},
    {KORVEL_EFUNCTION, "wrong-function", "the answer carries the wrong function code"},
    {KORVEL_EINCOMPLETE, "incomplete-answer", "the answer is incomplete"},
    {KORVEL_ECOLLECT, "collect-timeout",
     "the rest of the answer did not come within the collect limit"},
    {KORVEL_EECHO, "wrong-echo", "the write answer does not echo what was written"},
};

} // namespace

std::span<const CodeInfo> codes() {
    return kCodes;
}

// Null for a code without a row, which callers must expect: korvel_strerror(10), say after a read
// of 10 registers, finds none and answers "success" because 10 is not negative.
const CodeInfo* codeInfo(int code) {
    for (const CodeInfo& info : kCodes)
        if (info.code == code)
            return &info;
    return nullptr;
}

int family(int code) {
    return KORVEL_FAMILY(code);
}

// For a call that Calls::run ended without an outcome, so there is no system text to pass on.
Detail canceled() {
    return {KORVEL_ECANCELED, 0, {}};
}

namespace {

// The detail of a kind of the outcome table where the table tells more than the result does.
int detailOfKind(client::Kind kind) {
    using client::Kind;
    switch (kind) {
    case Kind::Ok:
    // Differ counts as success here, so an operation's detailOf drops its reason too.
    case Kind::Differ: return KORVEL_OK;
    case Kind::OutOfSockets: return KORVEL_ENOSOCKETS;
    case Kind::ErrorAnswer: return KORVEL_EEXCEPTION;
    case Kind::WrongFunction: return KORVEL_EFUNCTION;
    case Kind::IncompleteAnswer: return KORVEL_EINCOMPLETE;
    case Kind::Abandoned: return KORVEL_ECANCELED;
    // The remaining kinds have no code of their own: exit code 3 becomes -3.
    default: return -client::exitCode(kind);
    }
}

} // namespace

// The link's word on a failed exchange, where the outcome carries one (the link's detail and a
// write answer's echo check come with the client layer of 1.1; a client layer without them
// takes the overload after this one).
template <typename Outcome>
    requires requires(const Outcome& outcome) { outcome.detail; }
// Being a template, it has Word's and Fault's names looked up only when the outcome has a detail
// member.
int finerOf(const Outcome& outcome) {
    using Word = decltype(outcome.detail);
    switch (outcome.detail) {
    case Word::NameNotFound: return KORVEL_ENOHOST;
    case Word::ConnectRefused: return KORVEL_ECONNREFUSED;
    case Word::ConnectTimedOut: return KORVEL_ECONNTIMEOUT;
    case Word::Unreachable: return KORVEL_EUNREACHABLE;
    case Word::OutOfSockets: return KORVEL_ENOSOCKETS;
    case Word::ResetByPeer: return KORVEL_ERESET;
    case Word::ClosedEmpty: return KORVEL_ECLOSED;
    case Word::Silent: return KORVEL_ESILENT;
    case Word::CollectTimedOut: return KORVEL_ECOLLECT;
    // No word from the link: the echo check below still gets its say.
    default: break;
    }
    using Fault = decltype(outcome.check.fault);
    switch (outcome.check.fault) {
    case Fault::WrongAddress:
    case Fault::WrongValue:
    case Fault::WrongCount: return KORVEL_EECHO;
    // 0 means nothing finer is known, and detailOf keeps the kind's code.
    default: return 0;
    }
}

template <typename Outcome>
int finerOf(const Outcome&) {
    return 0;
}

Detail detailOf(const client::Outcome& outcome) {
    const client::Kind kind = client::kindOf(outcome);
    const int exception = kind == client::Kind::ErrorAnswer ? outcome.check.exceptionCode : 0;
    // If the kind gives -3, a finer code replaces it only when its family is -3 as well; a
    // leftover word thus cannot turn a success into a failure.
    int error = detailOfKind(kind);
    // The finer word only where it agrees with the kind's result: the result never changes.
    if (const int finer = finerOf(outcome); finer != 0 && family(finer) == family(error))
        error = finer;
    return {error, exception, outcome.error};
}

// codeOfOperation comes here only after every step succeeded, so a failure seen here was set by
// the operation's finish or settle.
Detail detailOf(const client::ModuleResult& result) {
    const int error = detailOfKind(result.kind);
    return {error, result.kind == client::Kind::ErrorAnswer ? result.exceptionCode : 0,
            error == KORVEL_OK ? std::string() : result.reason};
}

} // namespace korvel::lib
