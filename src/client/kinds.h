// Every way an operation on a module can end, in one table: its exit code, its name in JSON,
// its word in a fleet's summary and its line under "Exit codes:" in korvelctl's help. Every
// front end reads it from here: korvelctl's exit codes and output, the library's codes, the
// gateway's error names.
#pragma once

#include "client.h"
#include "session.h"

#include <span>
#include <string>

namespace korvel::client {

enum class Kind {
    Ok,
    Differ,
    RefusedInput,
    NoConnection,
    OutOfSockets,
    NothingReceived, // also a connection broken before the answer
    ErrorAnswer,
    WrongFunction,
    IncompleteAnswer,
    VerifyMismatch,
    OutputFailed,
    InternalFailure,
    Abandoned,
};

struct KindInfo {
    Kind kind;
    int exitCode;
    const char* name;    // the JSON "error"
    const char* summary; // the fleet summary's word for it
    const char* help;    // its line under "Exit codes:" in --help
};

// In the order of their exit codes, which is also the summary's order.
std::span<const KindInfo> kinds();
const KindInfo& info(Kind kind);
inline int exitCode(Kind kind) {
    return info(kind).exitCode;
}

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitRefused = 2;
inline constexpr int kExitOutputFailed = 7;
inline constexpr int kExitInternal = 8;

// A run stopped by a signal ends as a shell reports a death by it.
inline constexpr int exitForSignal(int signal) {
    return 128 + signal;
}

// The kind of a failed exchange, and its reason in English ("the module sent nothing").
Kind kindOf(const Outcome& outcome);
std::string reasonOf(const Outcome& outcome, const Limits& limits);

} // namespace korvel::client
