// UTF-8 for the outside world, UTF-16 code units for the text registers, and file names given
// as UTF-8 turned into the system's own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// A code unit of a surrogate pair that lacks its other half becomes U+FFFD.
std::string toUtf8(std::u16string_view text);
// Nothing for bytes that are not well-formed UTF-8.
std::optional<std::u16string> fromUtf8(std::string_view text);

// A file name from a command line, a host file or a settings file, all UTF-8, as a path: on
// Windows its UTF-16 name, never a reading through the local ANSI code page.
std::filesystem::path pathFromUtf8(std::string_view name);
// A path's name as UTF-8, for messages and reports.
std::string utf8Name(const std::filesystem::path& path);

} // namespace korvel
