// Every way a korvelctl run on a module can end, in one table: its exit code, its name in JSON,
// its word in a fleet's summary and its line in --help. The help, the summary, the JSON and the
// exit code all read from here.
#pragma once

#include <span>
#include <string>

namespace korvel::cli {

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

// "Exit codes:" and a line per code, the lines of kinds sharing a code joined by "; ".
std::string exitCodeHelp();

} // namespace korvel::cli
