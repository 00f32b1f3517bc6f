// korvelctl and korvel-sim write UTF-8; a Windows console shows bytes in its own code page
// (850 or 852 for Polish), so "Jasność" would come out as "JasnoÊç", and even at 65001 a
// letter's bytes show as boxes. Their C++ streams write to a console as UTF-16 (console.cpp),
// and the console is switched to UTF-8 for the run, for its input and for anything else, and
// given back its own code page at the end; files and pipes get the same UTF-8 bytes as on
// Linux either way.
#include "console.h"

#include <cstdlib>
#include <windows.h>

namespace {

UINT previousOutput = 0;
UINT previousInput = 0;

void restoreConsole() {
    if (previousOutput != 0)
        SetConsoleOutputCP(previousOutput);
    if (previousInput != 0)
        SetConsoleCP(previousInput);
}

[[maybe_unused]] const bool utf8Console = [] {
    // Without a console (output into a file or a pipe) both calls do nothing.
    const UINT output = GetConsoleOutputCP();
    const UINT input = GetConsoleCP();
    if (output != 0 && output != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
        previousOutput = output;
    if (input != 0 && input != CP_UTF8 && SetConsoleCP(CP_UTF8))
        previousInput = input;
    if (previousOutput != 0 || previousInput != 0)
        std::atexit(restoreConsole);
    korvel::windows::useConsoleForStreams();
    return true;
}();

} // namespace
