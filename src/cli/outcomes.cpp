/*
 * Holds the one table of run outcomes and the three ways to read it: the whole span, the row of
 * one kind, and the exit-code text for the help. The table is constant, so the span and the
 * references handed out stay valid for the whole run.
 */
#include "outcomes.h"

#include <iterator>

namespace korvel::cli {
namespace {

// Rows with the same exit code must stand next to each other, as exitCodeHelp() joins a row only
// with the one before it. A new Kind needs a row here, since info() falls back to the Ok row.
constexpr KindInfo kTable[] = {
    {Kind::Ok, 0, "", "ok", "success"},
    {Kind::Differ, 1, "differ", "differ", "diff: the module differs from the file"},
    {Kind::RefusedInput, 2, "refused-input", "refused",
     "usage error or refused input, nothing sent: bad register address, value out of range, "
     "unknown register format, START/COUNT past 255, port outside 1..65535, unreadable or "
     "invalid settings file, bad host list"},
    {Kind::NoConnection, 3, "no-connection", "no connection", "no connection"},
    {Kind::OutOfSockets, 3, "out-of-sockets", "out of sockets",
     "the system refused another socket (lower --jobs or raise ulimit -n)"},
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
    {Kind::Abandoned, 130, "abandoned", "not finished",
     "interrupted by Ctrl+C (143 by SIGTERM); with several modules, after the summary of what "
     "finished"},
};

} // namespace

std::span<const KindInfo> kinds() {
    return kTable;
}

const KindInfo& info(Kind kind) {
    for (const KindInfo& row : kTable)
        if (row.kind == kind)
            return row;
    return kTable[0];
}

std::string exitCodeHelp() {
    std::string help = "Exit codes:";
    int code = -1;
    for (const KindInfo& row : kTable) {
        if (row.exitCode != code) {
            code = row.exitCode;
            const std::string number = std::to_string(code);
            // Pads the code to five columns: 0 gets four blanks, 130 gets two, so the texts line
            // up. A code of more than five digits would make the subtraction wrap.
            help += "\n  " + number + std::string(5 - number.size(), ' ') + row.help;
        } else {
            help += std::string("; ") + row.help;
        }
    }
    return help;
}

} // namespace korvel::cli
