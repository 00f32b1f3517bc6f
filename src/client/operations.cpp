/*
 * Builds the operations a run carries out: a list of steps, each a command with the words for it,
 * and a finish function that makes a module's result from the outcomes. Nothing is sent while
 * building. finish finds its outcomes by position, so the order of the steps and the indexes used
 * in finish must change together. The functions stored in an operation capture by value, because
 * they are called after the builder has returned. A backup to files adds settle, which saves the
 * finished results of several modules together.
 */
#include "operations.h"

#include "files.h"
#include "grid_cells.h"
#include "text_registers.h"
#include "times.h"
#include "unicode.h"

#include <algorithm>
#include <chrono>

namespace korvel::client {
namespace {

// Leaves the target unset. The settle function of a backup reads it, so it must be filled in
// between.
ModuleResult result(Content content, Kind kind = Kind::Ok) {
    ModuleResult module;
    module.kind = kind;
    module.content = std::move(content);
    return module;
}

Registers registersOf(const Command& command) {
    return {command.start, command.values};
}

// Frames for `start` onward: kMaxWriteCount registers each, function 6 for a frame of one
// when `single` allows it.
void appendWrites(std::vector<Command>& commands, int start, std::span<const std::uint16_t> values,
                  bool single) {
    // Only a run of one register in all takes this way; a single register left over by the loop
    // below still goes out as a range write.
    if (single && values.size() == 1) {
        commands.push_back(writeOne(start, values[0]));
        return;
    }
    // With kMaxWriteCount + 5 values this makes two frames: a full one at start, then one of 5 at
    // start + kMaxWriteCount. No values, no frames.
    while (!values.empty()) {
        const std::size_t n = std::min<std::size_t>(values.size(), kMaxWriteCount);
        commands.push_back(writeRange(start, values.first(n)));
        start += static_cast<int>(n);
        values = values.subspan(n);
    }
}

// The operation that writes `commands` and reports what they wrote.
Operation writing(std::vector<Command> commands, const std::string& what) {
    Operation operation;
    operation.writes = true;
    Written written;
    for (Command& command : commands) {
        // The registers and the range text are copied out first, since the command is moved into
        // its step at the end of the round.
        written.frames.push_back(registersOf(command));
        std::string doing =
            what.empty() ? "write " + rangeText(command.start, command.count) : what;
        operation.steps.push_back({std::move(command), std::move(doing)});
    }
    // Reports every frame as written without a look at the outcomes, so it is right only once all
    // steps have succeeded.
    operation.finish = [written](const Target&, std::span<const Outcome>) {
        return result(written);
    };
    return operation;
}

// Registers 0..254 with one read, as "Read all registers"; register 255 with one more when
// asked for.
std::vector<Step> readModuleSteps(bool withLast, const std::string& before = {},
                                  const std::string& after = {}) {
    // The large read comes first and register 255 second; tableOf() relies on that order.
    std::vector<Step> steps = {{readAll(), before + "read all registers" + after}};
    if (withLast)
        steps.push_back({readRange(kRegisterCount - 1, 1), before + "read register 255" + after});
    return steps;
}

// The registers the reads of readModuleSteps() brought, in order.
RegisterTable tableOf(std::span<const Outcome> reads) {
    // Starts out as zeros, so without the second read register 255 shows 0, not what the module
    // holds.
    RegisterTable regs{};
    std::copy(reads[0].values.begin(), reads[0].values.end(), regs.begin());
    if (reads.size() > 1)
        regs[kRegisterCount - 1] = reads[1].values.at(0);
    return regs;
}

std::string documentOf(const Backup& backup, const Target& target) {
    return settings::toJson(settings::fromRegisters(backup.registers, settings::kSavedRegisters,
                                                    target.host, target.port, backup.saved));
}

// Shared by the restore and its dry run, so both work from the same frames. An empty list means
// there is nothing to write, with the reason in why unless that is null.
std::vector<Command> restoreCommands(const settings::SettingsFile& file, bool includeNetwork,
                                     std::string* why) {
    std::vector<Command> commands;
    for (const settings::Run& run : settings::restoreRuns(file, includeNetwork))
        appendWrites(commands, run.start, run.values, false);
    if (commands.empty() && why)
        *why = std::string("it holds no register restore writes (restore writes the settings, the "
                           "display text and its length") +
               (includeNetwork ? "" : "; the network block only with --include-network") + ")";
    return commands;
}

} // namespace

// Both ends are included: start 10 and count 3 give 10..12, a single register 10..10.
std::string rangeText(int start, int count) {
    return std::to_string(start) + ".." + std::to_string(start + count - 1);
}

// Puts together what was being done, what is already written, why it failed and what may be
// written. If the second of two writes, 0..9 and 10..19, is sent and gets silence, it reads "write
// 10..19 (0..9 already written): the module sent nothing; the frame went out, so 10..19 may be
// written". `failed` must be the index of a step.
std::string failureReason(const Operation& operation, std::size_t failed, bool sent,
                          const Outcome& outcome, const Limits& limits) {
    const Step& step = operation.steps[failed];
    std::string text = step.doing;
    const auto writes = [](const Command& command) { return !command.isRead(); };
    if (operation.writes) {
        std::string written;
        for (std::size_t k = 0; k < failed; ++k) {
            const Command& command = operation.steps[k].command;
            // Reads are left out, so when the read that verifies a restore fails, the list holds
            // just the frames written before it.
            if (writes(command))
                written += (written.empty() ? "" : ", ") + rangeText(command.start, command.count);
        }
        if (!written.empty())
            text += " (" + written + " already written)";
    }
    text += ": " + reasonOf(outcome, limits);
    // An error answer is the module's own refusal of the frame, so the warning below is dropped.
    // After any other failure of a sent write, its effect is unknown.
    const bool refused =
        outcome.kind == OutcomeKind::Refused && outcome.check.fault == AnswerFault::DeviceError;
    if (operation.writes && writes(step.command) && sent && !refused)
        text += "; the frame went out, so " + rangeText(step.command.start, step.command.count) +
                " may be written";
    return text;
}

Operation readOperation(int start, int count) {
    Operation operation;
    operation.steps.push_back({readRange(start, count), "read " + rangeText(start, count)});
    operation.finish = [start](const Target&, std::span<const Outcome> outcomes) {
        return result(ReadValues{{start, outcomes[0].values}});
    };
    return operation;
}

// Joins neighbouring addresses into one run; the map brings them sorted and without repeats.
// Addresses 5, 6 and 9 give a range write of 5..6 and a single write of 9.
Operation writeOperation(const std::map<int, std::uint16_t>& values) {
    std::vector<Command> commands;
    std::vector<std::uint16_t> run;
    int runStart = -1;
    auto flush = [&] {
        appendWrites(commands, runStart, run, true);
        run.clear();
    };
    for (const auto& [address, value] : values) {
        // The address that would continue the run is its start plus its length: after 5 and 6 that
        // is 7, so 9 closes the run.
        if (!run.empty() && runStart + static_cast<int>(run.size()) != address)
            flush();
        if (run.empty())
            runStart = address;
        run.push_back(value);
    }
    // The loop closes a run only when a gap follows, so the last one is still open here. An empty
    // map leaves no run and gives an operation without steps.
    if (!run.empty())
        flush();
    return writing(std::move(commands), {});
}

Operation textOperation(std::u16string_view text) {
    std::vector<Command> commands;
    // Qualified because the parameter hides the function of the same name.
    commands.push_back(client::text(text));
    return writing(std::move(commands), "text");
}

// Counts as a write, so a restart that was sent but not answered is reported as one that may have
// taken effect.
Operation restartOperation() {
    std::vector<Command> commands;
    commands.push_back(restart());
    return writing(std::move(commands), "restart");
}

// With a path, finish only notes the file name and settle writes the files; without one, finish
// puts the JSON document into the result and no settle is set.
Operation backupOperation(std::function<std::string(const Target&)> path) {
    Operation operation;
    operation.steps = readModuleSteps(false);
    operation.finish = [path](const Target& target, std::span<const Outcome> outcomes) {
        Backup backup;
        backup.registers = tableOf(outcomes);
        backup.saved = utcTime(std::chrono::system_clock::now());
        if (path)
            backup.file = path(target);
        else
            backup.document = documentOf(backup, target);
        return result(std::move(backup));
    };
    if (path)
        operation.settle = [](std::span<ModuleResult> modules) {
            // The files of all the modules given go into one batch. std::get throws on other
            // content, so only results that hold a Backup may be passed in.
            SaveBatch batch;
            for (const ModuleResult& module : modules) {
                const auto& backup = std::get<Backup>(module.content);
                batch.add(backup.file, documentOf(backup, module.target));
            }
            const std::vector<std::string> why = batch.commit();
            // The reasons are matched to the modules by position, which holds because they were
            // added in that order. An empty reason means saved; a failed save changes only its own
            // module's result.
            for (std::size_t k = 0; k < modules.size(); ++k)
                if (!why[k].empty()) {
                    modules[k].kind = Kind::OutputFailed;
                    modules[k].reason = "cannot write settings file '" +
                                        std::get<Backup>(modules[k].content).file + "': " + why[k];
                }
        };
    return operation;
}

std::optional<Operation> restoreOperation(const settings::SettingsFile& file, bool includeNetwork,
                                          std::string* why) {
    std::vector<Command> commands = restoreCommands(file, includeNetwork, why);
    if (commands.empty())
        return std::nullopt;
    Operation operation;
    operation.writes = true;
    Restored restored;
    for (Command& command : commands) {
        restored.frames.push_back(registersOf(command));
        std::string doing = "restore, write " + rangeText(command.start, command.count);
        operation.steps.push_back({std::move(command), std::move(doing)});
    }
    // The read goes last, after all the writes, so that it shows what they left behind.
    for (Step& step : readModuleSteps(false, "restore, ", " to verify"))
        operation.steps.push_back(std::move(step));
    operation.finish = [restored](const Target&, std::span<const Outcome> outcomes) {
        // The verifying read is the one step behind the writes. If it ever became two, as
        // readModuleSteps(true) makes it, this would have to take the last two outcomes.
        const RegisterTable regs = tableOf(outcomes.last(1));
        Unverified unverified{restored.frames, {}};
        std::string list;
        for (const Registers& frame : restored.frames)
            for (std::size_t k = 0; k < frame.values.size(); ++k) {
                const int reg = frame.start + static_cast<int>(k);
                if (regs[static_cast<std::size_t>(reg)] != frame.values[k]) {
                    unverified.differences.push_back(
                        {reg, frame.values[k], regs[static_cast<std::size_t>(reg)]});
                    list += (list.empty() ? "" : ", ") + std::to_string(reg);
                }
            }
        if (unverified.differences.empty())
            return result(restored);
        // Counted before the move on the next line empties the list.
        const std::size_t n = unverified.differences.size();
        ModuleResult module = result(std::move(unverified), Kind::VerifyMismatch);
        module.reason = "restore: read back differs from what was written in " + std::to_string(n) +
                        (n == 1 ? " register: " : " registers: ") + list;
        return module;
    };
    return operation;
}

// Has no steps, so nothing is sent; finish hands over the frames the real restore would write.
std::optional<Operation> restoreDryRun(const settings::SettingsFile& file, bool includeNetwork,
                                       std::string* why) {
    const std::vector<Command> commands = restoreCommands(file, includeNetwork, why);
    if (commands.empty())
        return std::nullopt;
    DryRun dry;
    for (const Command& command : commands)
        dry.frames.push_back(command.frame);
    Operation operation;
    operation.finish = [dry](const Target&, std::span<const Outcome>) { return result(dry); };
    return operation;
}

Operation diffOperation(const settings::SettingsFile& file, std::string name, bool all,
                        bool includeNetwork) {
    std::vector<settings::Entry> entries;
    for (const settings::Entry& entry : file.registers)
        if (all || settings::isRestored(entry.address, includeNetwork))
            entries.push_back(entry);
    // Sorting puts the highest address last, which the test for register 255 below relies on, and
    // lists the differences by address.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.address < b.address; });
    // Register 255 costs a second read, made only when an entry to compare needs it.
    const bool withLast = !entries.empty() && entries.back().address == kRegisterCount - 1;
    Operation operation;
    operation.steps = readModuleSteps(withLast);
    operation.finish = [entries, name](const Target&, std::span<const Outcome> outcomes) {
        const RegisterTable regs = tableOf(outcomes);
        Differences differences{name, {}};
        for (const settings::Entry& entry : entries) {
            const auto actual = regs[static_cast<std::size_t>(entry.address)];
            if (actual != entry.value)
                differences.differences.push_back({entry.address, entry.value, actual});
        }
        // Chosen before the move below, which would leave the list empty.
        const Kind kind = differences.differences.empty() ? Kind::Ok : Kind::Differ;
        return result(std::move(differences), kind);
    };
    return operation;
}

Operation scanOperation() {
    Operation operation;
    operation.steps = readModuleSteps(false);
    operation.finish = [](const Target&, std::span<const Outcome> outcomes) {
        const RegisterTable regs = tableOf(outcomes);
        // One read serves both the version and the display text, each turned into UTF-8.
        return result(Found{toUtf8(cellText(kVersionRegister, regs[kVersionRegister])),
                            toUtf8(textFromRegisters(regs))});
    };
    return operation;
}

} // namespace korvel::client
