// Windows programs answer "/?" with their help; korvelctl and korvel-sim do too.
#pragma once

namespace korvel::windows {

// On Windows a first argument "/?" reads as "--help". Elsewhere "/?" is a path and stays one.
void acceptSlashHelp(int argc, char** argv);

} // namespace korvel::windows
