// Windows programs answer "/?" with their help; korvelctl and korvel-sim do too.
#pragma once

namespace korvel::windows {

// On Windows a first argument "/?" reads as "--help". Elsewhere "/?" is a path and stays one.
void acceptSlashHelp(int argc, char** argv);

// The window program's help: on Windows a first argument "/?", "-?" or "/h" reads as "--help"
// too, as Windows programs take them.
void acceptWindowHelp(int argc, char** argv);

// On Windows, `text` (UTF-8) in a message box unless the program's output is redirected to a
// file or a pipe: a window program started from a console has no output, and text attached to
// that console would come after the prompt has returned and mix with the next command. True
// when shown; false when the caller writes it to its output, and always elsewhere.
bool showInMessageBox(const char* text);

} // namespace korvel::windows
