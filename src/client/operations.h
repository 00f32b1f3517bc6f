// Every operation a front end runs on a module, once: a read, a write run, the display text, a
// restart, a backup, a restore with read-back verification, a diff against a settings file and a
// scan. An operation is a list of commands run in order on each module (a failed one ends that
// module's part) and a finish that turns their outcomes into the module's typed result; the fleet
// runner (fleet.h) carries it out on one module or thousands. korvelctl, the library and the
// gateway only build operations and render results.
#pragma once

#include "client.h"
#include "kinds.h"
#include "settings_file.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::client {

// The most registers one function-16 frame carries: its count field has 8 bits.
inline constexpr int kMaxWriteCount = 255;

// Registers start.. holding `values`.
struct Registers {
    int start = 0;
    std::vector<std::uint16_t> values;
};

struct Difference {
    int address = 0;
    std::uint16_t expected = 0; // the file's, or what restore wrote
    std::uint16_t actual = 0;   // the module's
};

// The typed results, one per operation.
struct ReadValues { // read
    Registers registers;
};
struct Written { // write, text, restart: what each frame wrote
    std::vector<Registers> frames;
};
struct Backup { // backup: the document, and where it was saved (empty: nowhere, it is for stdout)
    std::string document;
    std::string file;
    // What a document to save is made from, on the saving thread rather than the exchanges'.
    RegisterTable registers{};
    std::string saved; // when it was read, RFC 3339
};
struct Restored { // restore, read back and verified: what each frame wrote
    std::vector<Registers> frames;
};
struct Unverified { // restore whose read-back differs from what it wrote
    std::vector<Registers> frames;
    std::vector<Difference> differences;
};
struct Differences { // diff: the file against the module; none is a clean result
    std::string file;
    std::vector<Difference> differences;
};
struct Found { // a module that answered a scan: its version as the grid shows it, its text
    std::string version;
    std::string text;
};
struct DryRun { // the frames a restore would send; nothing is sent
    std::vector<Frame> frames;
};

// A watched module's poll (watch.h): every value at its first answer, afterwards the registers
// that changed; its first failure after answering (the result's kind says which); its first
// answer after failing.
struct Polled {
    std::chrono::system_clock::time_point when;
    Registers registers;
    std::vector<std::uint16_t> previous; // empty at the first answer
    std::vector<std::size_t> changed;    // indices into the values
};
struct Outage {
    std::chrono::system_clock::time_point when;
};
struct Back {
    std::chrono::system_clock::time_point when;
};

using Content = std::variant<std::monostate, ReadValues, Written, Backup, Restored, Unverified,
                             Differences, Found, DryRun, Polled, Outage, Back>;

// What one module's part of an operation came to.
struct ModuleResult {
    Target target;
    std::size_t index = 0; // the module's place among the targets
    Kind kind = Kind::Ok;
    std::string reason; // for failures: what failed, in English, naming what may be written
    Content content;    // the typed result; also an Unverified restore's differences
    std::uint8_t exceptionCode = 0; // the module's error answer's code (Kind::ErrorAnswer)

    // Ran to the end; differences found by diff are a result, not a failure.
    bool ok() const { return kind == Kind::Ok || kind == Kind::Differ; }
};

struct Step {
    Command command;
    std::string doing; // "read 0..254", "write 40..41", for a failure's reason
};

struct Operation {
    std::vector<Step> steps; // the same for every module
    // The module's result from the outcomes of every step, on the thread that runs the
    // exchanges: only decoding and comparing, nothing that waits.
    std::function<ModuleResult(const Target&, std::span<const Outcome>)> finish;
    // Work that may wait (a backup's save) on finished results, run on a thread of its own so
    // that no module's time limit runs out meanwhile; every result that waits is handed over at
    // once, so that their files are made durable together. May set each one's kind and reason.
    std::function<void(std::span<ModuleResult>)> settle;
    // Its steps write: a module that fails or is stopped part-way says what may be written.
    bool writes = false;
};

// "0..254", "37..37".
std::string rangeText(int start, int count);

// Why a module's part of `operation` failed at step `failed`, in English: what it was doing, and
// for an operation that writes what is on the module now, the frames that went through ("37..37
// already written") and the one in flight when its frame went out (`sent`) and no refusal came
// back ("may be written"). Every runner of operations words a failure through this.
std::string failureReason(const Operation& operation, std::size_t failed, bool sent,
                          const Outcome& outcome, const Limits& limits);

Operation readOperation(int start, int count);
// address → value; one value alone goes with function 6, a run of consecutive addresses in
// function-16 frames of at most kMaxWriteCount registers.
Operation writeOperation(const std::map<int, std::uint16_t>& values);
// Input inside the display's limit (kMaxTextLength code units).
Operation textOperation(std::u16string_view text);
Operation restartOperation();

// Registers 0..254 as a settings document. `path` names the file a module's document is saved
// to; without it the document stays in the result (for stdout). The save is the operation's
// settle step, away from the exchanges.
Operation backupOperation(std::function<std::string(const Target&)> path = {});

// The file's restored registers written in frames of at most kMaxWriteCount, then everything
// read back and compared. Nothing when the file holds nothing restore writes, with `why` set.
std::optional<Operation> restoreOperation(const settings::SettingsFile& file, bool includeNetwork,
                                          std::string* why = nullptr);
// The frames restore would send, with no exchanges.
std::optional<Operation> restoreDryRun(const settings::SettingsFile& file, bool includeNetwork,
                                       std::string* why = nullptr);

// By default the registers restore would write, so that a diff right after a restore is clean on
// a module whose trigger and counter move; with `all`, every register the file holds. `name` is
// the file's name for the result.
Operation diffOperation(const settings::SettingsFile& file, std::string name, bool all,
                        bool includeNetwork);

// One "Read all registers": an answering module's version and display text.
Operation scanOperation();

} // namespace korvel::client
