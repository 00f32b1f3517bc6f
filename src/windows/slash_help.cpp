#include "slash_help.h"

#include <cstring>

namespace korvel::windows {

void acceptSlashHelp([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
    // Only the first argument: later ones may be values, and "/?" is a text one may send.
    static char help[] = "--help";
    if (argc > 1 && std::strcmp(argv[1], "/?") == 0)
        argv[1] = help;
#endif
}

} // namespace korvel::windows
