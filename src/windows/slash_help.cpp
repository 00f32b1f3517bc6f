#include "slash_help.h"

#include <cstring>

#ifdef _WIN32
#include <cstdio>
#include <windows.h>
#endif

namespace korvel::windows {

void acceptSlashHelp([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
    // Only the first argument: later ones may be values, and "/?" is a text one may send.
    static char help[] = "--help";
    if (argc > 1 && std::strcmp(argv[1], "/?") == 0)
        argv[1] = help;
#endif
}

void attachParentConsole() {
#ifdef _WIN32
    // A window program has no console of its own; its standard output is only valid when
    // the caller redirected it.
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output != nullptr && output != INVALID_HANDLE_VALUE)
        return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    std::FILE* ignored = nullptr;
    ignored = std::freopen("CONOUT$", "w", stdout);
    ignored = std::freopen("CONOUT$", "w", stderr);
    (void)ignored;
#endif
}

} // namespace korvel::windows
