// Windows programs answer "/?" with their help; korvelctl and korvel-sim do too.
#pragma once

namespace korvel::windows {

// On Windows a first argument "/?" reads as "--help". Elsewhere "/?" is a path and stays one.
void acceptSlashHelp(int argc, char** argv);

// A window program started from a console writes its help or version there, as a console
// program does; output already redirected to a file or a pipe stays where it goes. Elsewhere,
// and without a console to attach to, it does nothing.
void attachParentConsole();

} // namespace korvel::windows
