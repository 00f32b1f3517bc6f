// Windows opens a program's standard streams in text mode: every "\n" written becomes "\r\n"
// (a CSV line's "\r\n" becomes "\r\r\n") and a Ctrl+Z read ends the input. Binary mode makes
// korvelctl and korvel-sim write and read the same bytes as on Linux.
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <io.h>

namespace {

[[maybe_unused]] const bool binaryStreams = [] {
    for (FILE* stream : {stdin, stdout, stderr})
        _setmode(_fileno(stream), _O_BINARY);
    return true;
}();

} // namespace
