// korvelctl's exit code, in one place.
#pragma once

#include "kinds.h"
#include "stdout_writer.h"

namespace korvel::cli {

// How a run ended: its code from the modules' outcomes, and the signal that stopped it, if any.
struct Ending {
    int code = client::kExitSuccess;
    int signal = 0;
};

// The signal that stopped the run (128 + n) before anything else, then an output that could not
// be written (7, said on stderr; help and version go through std::cout) over a lower code.
int endOfRun(Ending ending, Output& out);

} // namespace korvel::cli
