#include "files.h"

#include "unicode.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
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
// Replaces a file that exists, which a plain rename there does not.
std::error_code renameOver(const fs::path& from, const fs::path& to) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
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

std::string replaceWhole(const fs::path& target, std::string_view contents) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::random_device device;
    std::mt19937_64 random((std::uint64_t{device()} << 32) ^ device());
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kNameTries && fd < 0; ++attempt) {
        temporary = folder / pathFromUtf8(temporaryName(target.filename(), random));
        fd = openNew(temporary);
        if (fd < 0 && errno != EEXIST)
            return systemError(errno);
    }
    if (fd < 0)
        return "no free name for a temporary file beside it";

    keepPermissions(fd, target);
    int error = writeAll(fd, contents);
    // A rename that reaches the disk before the contents would leave an empty file after a
    // power cut where the old one was.
    if (error == 0 && syncFile(fd) != 0)
        error = errno;
    if (closeFile(fd) != 0 && error == 0)
        error = errno;
    std::error_code renamed;
    if (error == 0)
        renamed = renameOver(temporary, target);
    if (error == 0 && !renamed)
        return {};
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return error != 0 ? systemError(error) : renamed.message();
}

} // namespace

std::string saveWhole(const std::string& file, const std::string& contents) {
    const fs::path path = pathFromUtf8(file);
    if (!path.has_filename())
        return "it names a directory";
    std::error_code error;
    const fs::file_status own = fs::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        return error.message();
    if (!fs::exists(own))
        return replaceWhole(path, contents);
    const fs::file_status target = fs::status(path, error);
    if (fs::is_symlink(own)) {
        if (!fs::exists(target))
            return "it is a symbolic link to nothing; name the file itself";
        if (fs::is_regular_file(target))
            return "it is a symbolic link to '" + utf8Name(fs::read_symlink(path, error)) +
                   "'; name the file itself to replace it";
    }
    if (fs::is_directory(target))
        return "it is a directory";
    if (fs::is_regular_file(target))
        return replaceWhole(path, contents);
    return writeStraightInto(path, contents);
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
