// Text for a console window goes there as UTF-16: the console shows UTF-8 bytes written to it
// in its own code page, two or three boxes for each Polish letter even at code page 65001.
// Files and pipes get UTF-8 bytes, as on Linux.
#pragma once

#include <cstdio>
#include <string_view>

namespace korvel::windows {

enum class ConsoleWrite { NotConsole, Written, Failed };

// Writes `utf8` to the console `stream` shows (stdout or stderr); NotConsole, having written
// nothing, when it goes to a file or a pipe. A character split between two calls is held
// until its end arrives.
ConsoleWrite writeConsole(std::FILE* stream, std::string_view utf8);

// std::cout and std::cerr, where they show in a console, write through writeConsole.
void useConsoleForStreams();

} // namespace korvel::windows
