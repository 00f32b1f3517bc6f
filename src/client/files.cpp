#include "files.h"

#include "unicode.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace korvel::client {
namespace {

namespace fs = std::filesystem;

// Enough tries that names taken by chance, or by someone guessing, never stop a save.
constexpr int kNameTries = 100;

#ifdef _WIN32
int openNew(const fs::path& path) {
    return ::_wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}
int openExisting(const fs::path& path) {
    return ::_wopen(path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
}
long writeSome(int fd, const char* data, std::size_t size) {
    return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1 << 30)));
}
int syncFile(int fd) {
    return ::_commit(fd);
}
int closeFile(int fd) {
    return ::_close(fd);
}
void keepPermissions(int, const fs::path&) {}
// Replaces a file that exists, which a plain rename there does not. Windows refuses to replace
// a read-only file: as on Linux, where a backup replaces a file of mode 0444 and keeps that
// mode, the new file takes the old one's read-only attribute and replaces it.
std::error_code renameOver(const fs::path& from, const fs::path& to) {
    const DWORD old = ::GetFileAttributesW(to.c_str());
    const bool readOnly = old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY) != 0 &&
                          (old & FILE_ATTRIBUTE_DIRECTORY) == 0;
    const DWORD made = ::GetFileAttributesW(from.c_str());
    const bool moved =
        (!readOnly || (made != INVALID_FILE_ATTRIBUTES &&
                       ::SetFileAttributesW(from.c_str(), made | FILE_ATTRIBUTE_READONLY) &&
                       ::SetFileAttributesW(to.c_str(), old & ~DWORD(FILE_ATTRIBUTE_READONLY)))) &&
        ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (moved)
        return {};
    const std::error_code error(static_cast<int>(::GetLastError()), std::system_category());
    // Both as they were: the temporary file is removed next, which its attribute would stop.
    if (readOnly && made != INVALID_FILE_ATTRIBUTES) {
        ::SetFileAttributesW(to.c_str(), old);
        ::SetFileAttributesW(from.c_str(), made);
    }
    return error;
}
#else
int openNew(const fs::path& path) {
    // O_EXCL with O_CREAT fails on any name already there, a link included, and follows none.
    return ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666);
}
int openExisting(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
}
long writeSome(int fd, const char* data, std::size_t size) {
    return ::write(fd, data, size);
}
int syncFile(int fd) {
    return ::fsync(fd);
}
int closeFile(int fd) {
    return ::close(fd);
}
// A backup someone made readable to themselves only stays so when it is replaced.
void keepPermissions(int fd, const fs::path& replaced) {
    struct stat old {};
    if (::lstat(replaced.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        ::fchmod(fd, old.st_mode & 07777);
}
std::error_code renameOver(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    return error;
}
#endif

std::string systemError(int error) {
    return std::generic_category().message(error);
}

// Writes everything, past short writes and interruptions; returns the error, or 0.
int writeAll(int fd, std::string_view contents) {
    while (!contents.empty()) {
        const long written = writeSome(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (written == 0)
            return EIO;
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

std::string writeStraightInto(const fs::path& path, std::string_view contents) {
    const int fd = openExisting(path);
    if (fd < 0)
        return systemError(errno);
    const int error = writeAll(fd, contents);
    if (closeFile(fd) != 0 && error == 0)
        return systemError(errno);
    return error == 0 ? std::string() : systemError(error);
}

std::string temporaryName(const fs::path& name, std::mt19937_64& random) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string suffix = ".partial-";
    std::uint64_t bits = random();
    for (int k = 0; k < 12; ++k, bits >>= 4)
        suffix += kHex[bits & 15];
    // A name near the system's limit of 255 bytes leaves no room for the suffix.
    const std::string base = utf8Name(name);
    return (base.size() > 200 ? std::string(".korvel") : base) + suffix;
}

// What a save does with the name it is given.
enum class Way { Replace, Straight, Refuse };

Way wayFor(const fs::path& path, std::string& why) {
    if (!path.has_filename()) {
        why = "it names a directory";
        return Way::Refuse;
    }
    std::error_code error;
    const fs::file_status own = fs::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        why = error.message();
        return Way::Refuse;
    }
    if (!fs::exists(own))
        return Way::Replace;
    const fs::file_status target = fs::status(path, error);
    if (fs::is_symlink(own)) {
        if (!fs::exists(target))
            why = "it is a symbolic link to nothing; name the file itself";
        else if (fs::is_regular_file(target))
            why = "it is a symbolic link to '" + utf8Name(fs::read_symlink(path, error)) +
                  "'; name the file itself to replace it";
        if (!why.empty())
            return Way::Refuse;
    }
    if (fs::is_directory(target)) {
        why = "it is a directory";
        return Way::Refuse;
    }
    return fs::is_regular_file(target) ? Way::Replace : Way::Straight;
}

// A file's new contents, written into a temporary file beside it and not yet in its place.
struct Staged {
    std::size_t index = 0; // in the caller's list
    fs::path target;
    fs::path temporary;
    int fd = -1;
};

fs::path folderOf(const fs::path& target) {
    return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

// The contents in a new temporary file beside `target`; why not, or an empty text.
std::string stage(Staged& staged, std::string_view contents, std::mt19937_64& random) {
    const fs::path folder = folderOf(staged.target);
    for (int attempt = 0; attempt < kNameTries && staged.fd < 0; ++attempt) {
        staged.temporary = folder / pathFromUtf8(temporaryName(staged.target.filename(), random));
        staged.fd = openNew(staged.temporary);
        if (staged.fd < 0 && errno != EEXIST)
            return systemError(errno);
    }
    if (staged.fd < 0)
        return "no free name for a temporary file beside it";
    keepPermissions(staged.fd, staged.target);
    const int error = writeAll(staged.fd, contents);
    if (error == 0)
        return {};
    closeFile(staged.fd);
    std::error_code ignored;
    fs::remove(staged.temporary, ignored);
    return systemError(error);
}

#ifdef __linux__
// From this many files on one file system, one sync of the whole file system is cheaper than a
// sync of each: every fsync forces the disk's cache out once more, at a millisecond of kernel
// time apiece on some disks, even for a file with nothing left to write.
constexpr std::size_t kSyncTogether = 4;

// Before Linux 5.8, syncfs said nothing of a write that failed; only an fsync of the file did.
bool syncfsReportsErrors() {
    static const bool reports = [] {
        utsname system {};
        int major = 0, minor = 0;
        return ::uname(&system) == 0 && std::sscanf(system.release, "%d.%d", &major, &minor) == 2 &&
               (major > 5 || (major == 5 && minor >= 8));
    }();
    return reports;
}

// Syncs the staged files' file system at once where that is cheaper and says of a failed write
// whatever file it struck. Whether it did, and its error: what it reports is every failed write on
// that file system since the first staged file was opened, so a failure is each file's.
std::optional<int> syncTogether(const std::vector<Staged>& staged) {
    if (staged.size() < kSyncTogether || !syncfsReportsErrors())
        return std::nullopt;
    dev_t system = 0;
    for (const Staged& file : staged) {
        struct stat info {};
        if (::fstat(file.fd, &info) != 0 || (&file != &staged.front() && info.st_dev != system))
            return std::nullopt;
        system = info.st_dev;
    }
    return ::syncfs(staged.front().fd) == 0 ? 0 : errno;
}

// The renames themselves reach the disk only with their folder; one sync a folder. A file
// system that cannot sync a folder says so with EINVAL, and has nothing more to make durable.
std::string syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const int error = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    return error == 0 ? std::string() : systemError(error);
}
#else
std::optional<int> syncTogether(const std::vector<Staged>&) {
    return std::nullopt;
}
// MoveFileExW's MOVEFILE_WRITE_THROUGH has made the rename durable.
std::string syncFolder(const fs::path&) {
    return {};
}
#endif

// Every staged file synced, then put in its place, then its folder synced.
void commitStaged(std::vector<Staged>& staged, std::vector<std::string>& why) {
    const std::optional<int> together = syncTogether(staged);
    std::vector<fs::path> folders;
    for (Staged& file : staged) {
        // A rename that reaches the disk before the contents would leave an empty file after a
        // power cut where the old one was.
        int error = together ? *together : syncFile(file.fd) == 0 ? 0 : errno;
        if (closeFile(file.fd) != 0 && error == 0)
            error = errno;
        std::error_code renamed;
        if (error == 0)
            renamed = renameOver(file.temporary, file.target);
        if (error != 0 || renamed) {
            std::error_code ignored;
            fs::remove(file.temporary, ignored);
            why[file.index] = error != 0 ? systemError(error) : renamed.message();
        } else if (std::find(folders.begin(), folders.end(), folderOf(file.target)) ==
                   folders.end()) {
            folders.push_back(folderOf(file.target));
        }
    }
    for (const fs::path& folder : folders) {
        const std::string error = syncFolder(folder);
        if (!error.empty())
            for (const Staged& file : staged)
                if (folderOf(file.target) == folder && why[file.index].empty())
                    why[file.index] = "its folder could not be synced: " + error;
    }
}

} // namespace

struct SaveBatch::State {
    std::vector<std::string> why;
    std::vector<Staged> staged;
    struct Straight {
        std::size_t index;
        fs::path target;
        std::string contents;
    };
    std::vector<Straight> straight;
    std::mt19937_64 random;
};

SaveBatch::SaveBatch() : state_(std::make_unique<State>()) {
    std::random_device device;
    state_->random.seed((std::uint64_t{device()} << 32) ^ device());
}

SaveBatch::~SaveBatch() {
    for (const Staged& file : state_->staged) {
        closeFile(file.fd);
        std::error_code ignored;
        fs::remove(file.temporary, ignored);
    }
}

void SaveBatch::add(std::string_view file, std::string_view contents) {
    State& state = *state_;
    const std::size_t index = state.why.size();
    std::string& why = state.why.emplace_back();
    const fs::path path = pathFromUtf8(file);
    switch (wayFor(path, why)) {
    case Way::Refuse:
        break;
    case Way::Straight:
        state.straight.push_back({index, path, std::string(contents)});
        break;
    case Way::Replace: {
        Staged staged{index, path, {}, -1};
        why = stage(staged, contents, state.random);
        if (why.empty())
            state.staged.push_back(std::move(staged));
        break;
    }
    }
}

std::vector<std::string> SaveBatch::commit() {
    State& state = *state_;
    commitStaged(state.staged, state.why);
    state.staged.clear();
    // Last: a pipe may wait for its reader, and the files above are in place meanwhile.
    for (const State::Straight& file : state.straight)
        state.why[file.index] = writeStraightInto(file.target, file.contents);
    state.straight.clear();
    return std::exchange(state.why, {});
}

std::string saveWhole(const std::string& file, const std::string& contents) {
    SaveBatch batch;
    batch.add(file, contents);
    return std::move(batch.commit().front());
}

std::optional<std::string> readWhole(const std::string& file, std::string* why) {
    auto fail = [why](std::string reason) -> std::optional<std::string> {
        if (why)
            *why = std::move(reason);
        return std::nullopt;
    };
    const fs::path path = pathFromUtf8(file);
    std::error_code error;
    if (fs::is_directory(path, error))
        return fail("it is a directory");
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(errno != 0 ? systemError(errno) : "it cannot be opened");
    return readWhole(in, why);
}

std::optional<std::string> readWhole(std::istream& in, std::string* why) {
    auto fail = [why](std::string reason) -> std::optional<std::string> {
        if (why)
            *why = std::move(reason);
        return std::nullopt;
    };
    std::string contents;
    std::vector<char> chunk(64 * 1024);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        contents.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
        if (contents.size() > kMaxInputFile)
            return fail("it holds more than " + std::to_string(kMaxInputFile >> 20) + " MiB");
    }
    if (in.bad())
        return fail("it cannot be read");
    return contents;
}

} // namespace korvel::client
