// korvelctl's commands, one file each under commands/: each adds its subcommand with its own
// options struct and, in its callback, leaves the plan it builds from them. The options before
// the command (hosts, port, limits, format) are read once for all of them.
#pragma once

#include "run.h"
#include "settings_file.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvel::cli {

// The options before the command, read and checked.
struct Globals {
    std::vector<client::Target> targets;
    RunOptions run;
    bool several() const { return targets.size() > 1; }
};

// What a command does once the options before it are known: its run to the exit code, or its
// refusal (exit 2, nothing sent).
struct Plan {
    std::function<Ending(const Globals&, Output&)> run;
    std::string refusal;
};

using Planner = std::function<Plan(const Globals&)>;

// Each adds its subcommand to `app`; its callback sets `planner`.
void addRead(CLI::App& app, Planner& planner);
void addWrite(CLI::App& app, Planner& planner);
void addText(CLI::App& app, Planner& planner);
void addRestart(CLI::App& app, Planner& planner);
void addBackup(CLI::App& app, Planner& planner);
void addRestore(CLI::App& app, Planner& planner);
void addDiff(CLI::App& app, Planner& planner);
void addScan(CLI::App& app, Planner& planner);
void addWatch(CLI::App& app, Planner& planner);

// Shared by the commands.
Plan refused(std::string why);
// A plan that runs `operation` on every module.
Plan operationPlan(client::Operation operation, bool scan = false);
// A decimal number within [low, high] for `what`, or nothing with `why` set.
std::optional<std::int64_t> number(const std::string& text, const std::string& what,
                                   std::int64_t low, std::int64_t high, std::string& why);
// START and COUNT as read and watch take them: none for registers 0..254, START alone for one.
bool startAndCount(const std::string& startText, const std::string& countText, int& start,
                   int& count, std::string& why);
// FILE ("-": stdin) read as a settings file, or nothing with `why` set.
std::optional<settings::SettingsFile> loadSettings(const std::string& path, std::string& why);

} // namespace korvel::cli
