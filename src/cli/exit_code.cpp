/*
 * Settles the exit code once the output is flushed: a stopping signal wins, then a failed write to
 * standard output, through out or the C and C++ streams, can raise the code.
 */
#include "exit_code.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace korvel::cli {

using namespace client;

int endOfRun(Ending ending, Output& out) {
    out.flush();
    if (ending.signal != 0)
        return exitForSignal(ending.signal);
    const bool streamed =
        static_cast<bool>(std::cout.flush()) && std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (out.failed() || !streamed) {
        std::cerr << "korvelctl: cannot write the output ("
                  << std::strerror(out.failed() ? out.error() : errno)
                  << "); what the modules answered is lost\n";
        // max, so an ending with a higher code keeps it.
        return std::max(ending.code, kExitOutputFailed);
    }
    return ending.code;
}

} // namespace korvel::cli
