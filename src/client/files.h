// Files read and written whole, named in UTF-8 as a command line gives them (on Windows too,
// where the system's own names are UTF-16). A file written never leaves a damaged one where a
// good one was: the contents go into a new file beside the target, which then takes its place.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::client {

// Writes `contents` as the file named `file` (UTF-8, as given on the command line). Returns why
// it failed, or an empty text.
//
// - A plain file, or a name not yet taken: the contents go into a temporary file created
//   exclusively, under a random name, in the same directory, and are synced before it is renamed
//   over the target. A link or a file planted at any name there is never followed or reused. On
//   failure (a full disk, say) the temporary file goes and the old file stays as it was. A file
//   replaced keeps its permissions.
// - A device or a pipe (/dev/null, a FIFO, /dev/stdout when it is a pipe) is written straight
//   into, as a program writing its output there would.
// - A symbolic link to a plain file, or one pointing nowhere, is refused: a backup replaces the
//   file it names, never one a link (perhaps planted in a shared directory) points to.
// - A directory is refused.
std::string saveWhole(const std::string& file, const std::string& contents);

// Files saved as saveWhole saves one, made durable together: on Linux one sync of their file
// system where several share one, instead of one sync of each (a backup of thousands of modules
// would otherwise spend a millisecond of kernel time on each).
class SaveBatch {
public:
    SaveBatch();
    // Files added and never committed are not saved: their temporary files go.
    ~SaveBatch();
    SaveBatch(const SaveBatch&) = delete;
    SaveBatch& operator=(const SaveBatch&) = delete;

    // `contents` written now into a temporary file beside `file`, so that the caller need not
    // keep them; a device or a pipe is noted and written at commit.
    void add(std::string_view file, std::string_view contents);
    // Every file added put in its place, durable; devices and pipes written last, after the
    // files are in place. Why each save failed, or an empty text, in the order added.
    std::vector<std::string> commit();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The most an input file (a settings file, a host list) may hold. A settings file of every
// register is some 20 KB; past this, a name such as /dev/zero or a disk image's is refused
// before it takes the program's memory.
inline constexpr std::size_t kMaxInputFile = std::size_t{16} << 20;

// The contents of the file named `file`, or nothing with `why` set: it is a directory, it does
// not exist, it cannot be read, it holds more than kMaxInputFile bytes.
std::optional<std::string> readWhole(const std::string& file, std::string* why = nullptr);

// The same for what is left of a stream (standard input, say).
std::optional<std::string> readWhole(std::istream& in, std::string* why = nullptr);

} // namespace korvel::client
