#include "stdout_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include "console.h"
#else
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvel::cli {
namespace {

#ifndef _WIN32
// A regular file, or the null device a benchmark or a cron job sends the output to.
bool stdoutNeverBlocks() {
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) != 0)
        return false;
    if (S_ISREG(out.st_mode))
        return true;
    struct stat null {};
    return S_ISCHR(out.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           out.st_rdev == null.st_rdev;
}
#endif

} // namespace

bool Output::write(std::string_view text) {
    if (error_ != 0 || interrupted_)
        return false;
    pending_ += text;
    // Past this much the reader gets it now, whatever else is ready.
    constexpr std::size_t kGathered = 64 * 1024;
    return pending_.size() < kGathered || flush();
}

bool Output::flush() {
    if (error_ != 0 || interrupted_) {
        pending_.clear();
        return false;
    }
    std::string_view text = pending_;
#ifdef _WIN32
    errno = 0;
    const auto console = korvel::windows::writeConsole(stdout, text);
    if (console == korvel::windows::ConsoleWrite::Failed)
        error_ = EIO;
    else if (console == korvel::windows::ConsoleWrite::NotConsole &&
             (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
              std::fflush(stdout) != 0))
        error_ = errno != 0 ? errno : EIO;
#else
    // A pipe that says it has room takes this much without blocking; a file or the null device
    // takes everything at once, and a poll before each piece of a large output costs more than
    // the rest of a fleet's run.
    constexpr std::size_t kChunk = 4096;
    static const bool neverBlocks = stdoutNeverBlocks();
    const std::size_t chunk = neverBlocks ? text.size() : kChunk;
    // A writer on a thread of its own learns of a signal from abandon(), as no signal reaches it.
    constexpr int kAbandonCheckMs = 100;
    while (!text.empty()) {
        pollfd ready{STDOUT_FILENO, POLLOUT, 0};
        const int polled =
            neverBlocks ? 1 : ::poll(&ready, 1, abandoned_ ? 0 : kAbandonCheckMs);
        if (polled < 0) {
            if (errno == EINTR)
                interrupted_ = true;
            else
                error_ = errno;
            break;
        }
        if (polled == 0) {
            if (abandoned_) {
                interrupted_ = true;
                break;
            }
            continue;
        }
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), std::min(text.size(), chunk));
        if (written < 0) {
            if (errno == EAGAIN)
                continue;
            if (errno == EINTR)
                interrupted_ = true;
            else
                error_ = errno;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
#endif
    pending_.clear();
    return error_ == 0 && !interrupted_;
}

} // namespace korvel::cli
