// Settings files: a module's registers saved as a UTF-8 JSON document a person can read, diff
// and keep in version control, and the rules for writing them back. The format lives only here;
// both front ends use it.
#pragma once

#include "registers.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::settings {

inline constexpr const char* kFormatName = "korvel-settings";
inline constexpr int kFormatVersion = 1;
// A backup holds what "Read all registers" returns.
inline constexpr int kSavedRegisters = 255;
// Nesting and values past these are refused before the document is built in memory: a file of
// every register nests 3 deep and holds about 1,000 values.
inline constexpr std::size_t kMaxDepth = 16;
inline constexpr std::size_t kMaxValues = 32768;

struct Entry {
    int address = 0;
    std::uint16_t value = 0;
};

struct SettingsFile {
    std::string saved; // UTC, ISO 8601
    std::string host;
    int port = 0;
    std::string moduleVersion; // as the grid shows it: "1.01"
    std::string text;          // the display text, UTF-8; for the reader only
    std::vector<Entry> registers;
};

// A file for registers 0..count - 1 of `regs`.
SettingsFile fromRegisters(const RegisterTable& regs, int count, std::string host, int port,
                           std::string saved);

// The document, one register a line, ending with a line break.
std::string toJson(const SettingsFile& file);

struct ReadResult {
    std::optional<SettingsFile> file;
    std::string error; // what is wrong, with the line where it is known
};

// Refuses anything that is not a settings file of this format and version: malformed or
// truncated JSON, nesting or values past kMaxDepth and kMaxValues, a key twice in one object,
// another format name or version, an address outside 0..255, a value outside 0..65535, a
// duplicate address.
ReadResult fromJson(std::string_view document);

// The registers `restore` writes: colour ranges, brightness, font, mode, scroll speed, colour,
// text length and text; the network block only when asked. Never the trigger and counter, the
// version, the restart register, the empty rows or registers without a row.
bool isRestored(int reg, bool includeNetwork);

struct Run {
    int start = 0;
    std::vector<std::uint16_t> values;
};

// The file's restored registers as runs of consecutive addresses: one function-16 frame each.
std::vector<Run> restoreRuns(const SettingsFile& file, bool includeNetwork);

} // namespace korvel::settings
