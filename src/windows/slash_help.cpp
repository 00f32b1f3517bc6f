#include "slash_help.h"

#include <cstring>

#ifdef _WIN32
#include <initializer_list>
#include <string>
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

void acceptWindowHelp([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
    static char help[] = "--help";
    if (argc > 1) {
        for (const char* form : {"/?", "-?", "/h", "/H"})
            if (std::strcmp(argv[1], form) == 0)
                argv[1] = help;
    }
#endif
}

bool showInMessageBox([[maybe_unused]] const char* text) {
#ifdef _WIN32
    // A file or a pipe the caller redirected it to; a window program started from a console
    // has no output at all, and the null device or a console is nowhere to read it either.
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const DWORD type = output != nullptr && output != INVALID_HANDLE_VALUE ? GetFileType(output)
                                                                           : FILE_TYPE_UNKNOWN;
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE)
        return false;
    const int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), units);
    MessageBoxW(nullptr, wide.c_str(), L"Korvel", MB_OK | MB_ICONINFORMATION);
    return true;
#else
    return false;
#endif
}

} // namespace korvel::windows
