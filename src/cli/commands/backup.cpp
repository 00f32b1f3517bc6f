#include "commands.h"

#include "shown.h"
#include "unicode.h"

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>

#include <cerrno>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;

struct BackupOptions {
    std::string path;
};

// "DIR/" names a directory even before it exists.
bool endsInSeparator(const std::string& path) {
#ifdef _WIN32
    if (path.ends_with('\\'))
        return true;
#endif
    return path.ends_with('/');
}

// Where a module's backup goes inside the directory DIR: HOST_PORT.json (no colon: Windows
// refuses it in a file name).
std::string pathInside(const std::string& directory, const client::Target& target) {
    return utf8Name(pathFromUtf8(directory) /
                    pathFromUtf8(target.host + "_" + std::to_string(target.port) + ".json"));
}

// A directory the system will not make (a name too long, a loop of links) is an output that
// cannot be written, said before anything is sent.
Plan outputRefused(std::string why) {
    return {[why](const Globals&, Output&) {
                std::cerr << "korvelctl: " << why << "; nothing was sent\n";
                return Ending{kExitOutputFailed, 0};
            },
            {}};
}

// Why a backup could not be saved as the file `path`, asked before anything is sent: a folder
// that is not there or not a folder, one the system will not look into, a name too long for it.
// Reading a module for a file that cannot be written would only cost it a connection.
std::optional<std::string> unsavable(const std::string& path) {
    const fs::path file = pathFromUtf8(path);
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const auto cannot = [&](const std::string& why) {
        return "cannot save the backup as '" + path + "': " + why;
    };
    std::error_code error;
    const fs::file_status status = fs::status(folder, error);
    if (error)
        return cannot(error.message());
    if (!fs::is_directory(status))
        return cannot(quote(utf8Name(folder)) + " is not a directory");
#ifdef _WIN32
    // Windows' file systems take 255 UTF-16 units in a name.
    const long longest = 255;
#else
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
#endif
    if (longest > 0 && file.filename().native().size() > static_cast<std::size_t>(longest))
        return cannot(std::strerror(ENAMETOOLONG));
    return std::nullopt;
}

} // namespace

void addBackup(CLI::App& app, Planner& planner) {
    auto options = std::make_shared<BackupOptions>();
    auto* backup = app.add_subcommand(
        "backup", "read all registers and save a settings file; into a directory (one that "
                  "exists, a name ending in /, or always with several modules) one file per "
                  "module, HOST_PORT.json");
    backup->add_option("FILE", options->path, "the settings file, - for stdout, or DIR")
        ->required();
    backup->callback([options, &planner] {
        planner = [options](const Globals& globals) {
            const std::string path = options->path;
            if (path.empty())
                return refused("backup: FILE is empty; name a file, - for stdout, or a directory");
            if (path == "-") {
                if (globals.several())
                    return refused("backup of several modules takes a directory, not -");
                return operationPlan(client::backupOperation());
            }
            // Asked without throwing: a name the system refuses is said as the save's failure.
            std::error_code error;
            const bool directory = globals.several() || endsInSeparator(path) ||
                                   fs::is_directory(pathFromUtf8(path), error);
            if (!directory) {
                if (const auto why = unsavable(path))
                    return outputRefused(*why);
                return operationPlan(
                    client::backupOperation([path](const client::Target&) { return path; }));
            }
            fs::create_directories(pathFromUtf8(path), error);
            if (!fs::is_directory(pathFromUtf8(path), error))
                return outputRefused("cannot make '" + path + "' a directory for the backups" +
                                     (error ? ": " + error.message() : std::string()));
            return operationPlan(client::backupOperation(
                [path](const client::Target& target) { return pathInside(path, target); }));
        };
    });
}

} // namespace korvel::cli
