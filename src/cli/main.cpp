// korvelctl: every module command from the command line, and settings files, on one module or
// many at once. The same frames as the window, through the same client session; a command is a
// plan of commands per module, which the fleet runner (fleet.h) carries out on every module given
// and turns into one typed report per module for the chosen output format.
#include "fleet.h"
#include "grid_cells.h"
#include "hosts.h"
#include "input_rules.h"
#include "numbers.h"
#include "output.h"
#include "save_file.h"
#include "settings_file.h"
#include "help_format.h"
#include "slash_help.h"
#include "text_registers.h"
#include "unicode.h"
#include "values.h"
#include "watch.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <system_error>

using namespace korvel;
using namespace korvel::cli;

namespace {

constexpr int kDefaultPort = 502;
constexpr const char* kDefaultFormat = "table";

constexpr const char* kHostHelp =
    "Host: -H/--host or the KORVEL_HOST variable: one address or name, a comma list, a range\n"
    "A.B.C.D-E.F.G.H, a block A.B.C.D/N, or @FILE (a host or host:port a line, # comments);\n"
    "any entry may end in :PORT.";

// The options before the command. Numbers are kept as text and read as decimal here, so that
// a leading zero is no octal.
struct GlobalOptions {
    std::string host;
    std::string port = std::to_string(kDefaultPort);
    std::string connectTimeout = std::to_string(client::kDeviceLimits.connect.count());
    std::string answerTimeout = std::to_string(client::kDeviceLimits.answer.count());
    std::string output = kDefaultFormat;
    bool verbose = false;
    std::string jobs = std::to_string(client::kDefaultConcurrency);
};

struct ReadOptions {
    std::string start;
    std::string count;
};

struct WriteOptions {
    std::vector<std::string> pairs;
};

struct TextOptions {
    std::string text;
};

struct BackupOptions {
    std::string path;
};

struct RestoreOptions {
    std::string path;
    bool includeNetwork = false;
    bool dryRun = false;
};

struct DiffOptions {
    std::string path;
    bool all = false;
    bool includeNetwork = false;
};

struct WatchArguments {
    std::string start;
    std::string count;
    std::string interval = std::to_string(kDefaultWatchInterval.count());
    std::string polls;
};

int refuse(const std::string& why) {
    std::cerr << "korvelctl: " << why << "; nothing was sent\n";
    return kExitRefused;
}

// Too few descriptors for even one connection: the system's refusal, said before any attempt.
int noRoom() {
    std::cerr << "korvelctl: the open-files limit leaves no room for a connection; raise it "
                 "(ulimit -n); nothing was sent\n";
    return exitCode(Kind::OutOfSockets);
}

// A decimal number within [low, high] for `what`, or a refusal in `why`.
std::optional<std::int64_t> number(const std::string& text, const std::string& what,
                                   std::int64_t low, std::int64_t high, std::string& why) {
    const auto value = decimal(text);
    if (!value) {
        why = what + ": '" + text + "' is not a decimal number";
        return std::nullopt;
    }
    if (*value < low || *value > high) {
        why = what + " " + std::to_string(*value) + " is outside " + std::to_string(low) + ".." +
              std::to_string(high);
        return std::nullopt;
    }
    return value;
}

std::string range(int start, int count) {
    return std::to_string(start) + ".." + std::to_string(start + count - 1);
}

// Reads FILE ("-": stdin) as a settings file, or says why not.
std::optional<settings::SettingsFile> loadSettings(const std::string& path, std::string& why) {
    std::string reason;
    const auto content = path == "-" ? readWhole(std::cin, &reason) : readWhole(path, &reason);
    if (!content) {
        why = "cannot read settings file '" + path + "'" +
              (reason.empty() ? std::string() : ": " + reason);
        return std::nullopt;
    }
    auto read = settings::fromJson(*content);
    if (!read) {
        why = "settings file '" + path + "': " + read.error().text;
        return std::nullopt;
    }
    return std::move(*read);
}

Report registersReport(std::vector<Row> rows) {
    Report report;
    report.content = Report::Content::Registers;
    report.rows = std::move(rows);
    return report;
}

Plan readPlan(int start, int count) {
    Plan plan;
    plan.steps.push_back({client::readRange(start, count), "read " + range(start, count)});
    plan.finish = [start](const client::Target&, const std::vector<client::Outcome>& outcomes) {
        return registersReport(rowsOf(start, outcomes[0].values));
    };
    return plan;
}

// Writes and reports what they wrote, once every frame went through.
Plan writingPlan(std::vector<Step> steps) {
    Plan plan;
    plan.steps = std::move(steps);
    std::vector<Row> rows;
    for (const Step& step : plan.steps)
        for (Row& row : rowsOf(step.command.start, step.command.values))
            rows.push_back(std::move(row));
    plan.finish = [rows](const client::Target&, const std::vector<client::Outcome>&) {
        return registersReport(rows);
    };
    return plan;
}

std::optional<Plan> writePlan(const std::vector<std::string>& pairs, std::string& why) {
    std::map<int, std::uint16_t> writes;
    for (const std::string& pair : pairs) {
        const ParsedAssignment parsed = parseAssignment(pair);
        if (!parsed.assignment) {
            why = parsed.error;
            return std::nullopt;
        }
        if (!writes.emplace(parsed.assignment->address, parsed.assignment->value).second) {
            why = "register " + std::to_string(parsed.assignment->address) + " is given twice";
            return std::nullopt;
        }
    }
    // One pair: function 6; otherwise one function-16 frame per run of consecutive addresses.
    std::vector<Step> steps;
    std::vector<std::uint16_t> run;
    int runStart = -1;
    auto flush = [&] {
        if (run.size() == 1)
            steps.push_back({client::writeOne(runStart, run[0]), "write " + range(runStart, 1)});
        else if (!run.empty())
            steps.push_back({client::writeRange(runStart, run),
                             "write " + range(runStart, static_cast<int>(run.size()))});
        run.clear();
    };
    for (const auto& [address, value] : writes) {
        if (run.empty() || runStart + static_cast<int>(run.size()) != address) {
            flush();
            runStart = address;
        }
        run.push_back(value);
    }
    flush();
    return writingPlan(std::move(steps));
}

std::optional<Plan> textPlan(const std::string& utf8, std::string& why) {
    const auto text = fromUtf8(utf8);
    if (!text) {
        why = "the text is not valid UTF-8";
        return std::nullopt;
    }
    if (text->size() > static_cast<std::size_t>(kMaxTextLength)) {
        why = "the text has " + std::to_string(text->size()) +
              " UTF-16 code units; the display holds at most 100";
        return std::nullopt;
    }
    return writingPlan({{client::text(*text), "text"}});
}

// Registers 0..254 with one read, as "Read all registers"; register 255 with one more when
// asked for.
std::vector<Step> readModuleSteps(bool withLast) {
    std::vector<Step> steps = {{client::readAll(), "read all registers"}};
    if (withLast)
        steps.push_back({client::readRange(kRegisterCount - 1, 1), "read register 255"});
    return steps;
}

RegisterTable registersOf(const client::Outcome* outcomes, std::size_t count) {
    RegisterTable regs{};
    std::copy(outcomes[0].values.begin(), outcomes[0].values.end(), regs.begin());
    if (count > 1)
        regs[kRegisterCount - 1] = outcomes[1].values[0];
    return regs;
}

// "DIR/" names a directory even before it exists.
bool endsInSeparator(const std::string& path) {
#ifdef _WIN32
    if (path.ends_with('\\'))
        return true;
#endif
    return path.ends_with('/');
}

// Where a backup goes: FILE itself, or inside the directory DIR as HOST_PORT.json (no colon:
// Windows refuses it in a file name).
std::string backupPath(const std::string& path, const client::Target& target, bool directory) {
    if (!directory)
        return path;
    return utf8Name(pathFromUtf8(path) /
                    pathFromUtf8(target.host + "_" + std::to_string(target.port) + ".json"));
}

Plan backupPlan(const std::string& path, bool directory) {
    Plan plan;
    plan.steps = readModuleSteps(false);
    plan.finish = [path, directory](const client::Target& target,
                                    const std::vector<client::Outcome>& outcomes) {
        const RegisterTable regs = registersOf(outcomes.data(), 1);
        Report report;
        const std::string saved = utcTime(std::chrono::system_clock::now());
        std::string document = settings::toJson(settings::fromRegisters(
            regs, settings::kSavedRegisters, target.host, target.port, saved));
        if (path == "-") {
            report.content = Report::Content::Document;
            report.document = std::move(document);
            return report;
        }
        report.file = backupPath(path, target, directory);
        if (const std::string why = saveWhole(report.file, document); !why.empty()) {
            report.kind = Kind::OutputFailed;
            report.reason = "cannot write settings file '" + report.file + "': " + why;
            return report;
        }
        report.content = Report::Content::Saved;
        return report;
    };
    return plan;
}

// A dry run sends nothing, so it has no exchanges: each module reports the frames it would get.
Plan dryRunPlan(const std::vector<client::Command>& commands) {
    std::vector<std::string> frames;
    for (const auto& command : commands) {
        // The log's hex has a blank after every byte; a field ends at its last byte.
        std::string hex = hexDump(command.frame);
        hex.pop_back();
        frames.push_back(std::move(hex));
    }
    Plan plan;
    plan.finish = [frames](const client::Target&, const std::vector<client::Outcome>&) {
        Report report;
        report.content = Report::Content::Frames;
        report.frames = frames;
        return report;
    };
    return plan;
}

Plan restorePlan(const settings::SettingsFile& file, bool includeNetwork, bool dryRun) {
    std::vector<client::Command> commands;
    for (const settings::Run& run : settings::restoreRuns(file, includeNetwork))
        commands.push_back(client::writeRange(run.start, run.values));
    if (dryRun)
        return dryRunPlan(commands);
    Plan plan;
    // A failure part-way leaves what went before on the module: its message says so.
    std::string written;
    auto after = [&written] {
        return written.empty() ? std::string() : " (" + written + " already written)";
    };
    for (const client::Command& command : commands) {
        plan.steps.push_back(
            {command, "restore, write " + range(command.start, command.count) + after()});
        written += (written.empty() ? "" : ", ") + range(command.start, command.count);
    }
    for (Step& step : readModuleSteps(false)) {
        step.doing = "restore, " + step.doing + " to verify" + after();
        plan.steps.push_back(std::move(step));
    }
    plan.finish = [commands](const client::Target&, const std::vector<client::Outcome>& outcomes) {
        const RegisterTable regs = registersOf(&outcomes.back(), 1);
        Report report;
        std::string list;
        for (const client::Command& command : commands) {
            for (Row& row : rowsOf(command.start, command.values))
                report.rows.push_back(std::move(row));
            for (int k = 0; k < command.count; ++k) {
                const int reg = command.start + k;
                if (regs[reg] != command.values[k]) {
                    report.differences.push_back({reg, command.values[k], regs[reg]});
                    list += (list.empty() ? "" : ", ") + std::to_string(reg);
                }
            }
        }
        if (!report.differences.empty()) {
            report.rows.clear();
            report.kind = Kind::VerifyMismatch;
            report.reason = "restore: read back differs from what was written in " +
                            count(report.differences.size(), "register", "registers") + ": " +
                            list;
            return report;
        }
        report.content = Report::Content::Restored;
        report.frameCount = static_cast<int>(commands.size());
        return report;
    };
    return plan;
}

// By default the registers restore would write, so that a diff right after a restore is clean
// on a module whose trigger and counter move; with `all`, every register the file holds.
Plan diffPlan(const settings::SettingsFile& file, const std::string& path, bool all,
              bool includeNetwork) {
    std::vector<settings::Entry> entries;
    for (const settings::Entry& entry : file.registers)
        if (all || settings::isRestored(entry.address, includeNetwork))
            entries.push_back(entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.address < b.address; });
    const bool withLast = !entries.empty() && entries.back().address == kRegisterCount - 1;
    Plan plan;
    plan.steps = readModuleSteps(withLast);
    plan.finish = [entries, path](const client::Target&,
                                  const std::vector<client::Outcome>& outcomes) {
        const RegisterTable regs = registersOf(outcomes.data(), outcomes.size());
        Report report;
        report.content = Report::Content::Differences;
        report.file = path;
        for (const settings::Entry& entry : entries)
            if (regs[entry.address] != entry.value)
                report.differences.push_back({entry.address, entry.value, regs[entry.address]});
        report.kind = report.differences.empty() ? Kind::Ok : Kind::Differ;
        return report;
    };
    return plan;
}

// scan: one "Read all registers" per address; a module that answers is one entry of host, port,
// version as the grid shows it and the display text.
Plan scanPlan() {
    Plan plan;
    plan.steps = readModuleSteps(false);
    plan.finish = [](const client::Target&, const std::vector<client::Outcome>& outcomes) {
        const RegisterTable regs = registersOf(outcomes.data(), 1);
        Report report;
        report.content = Report::Content::Scan;
        report.version = rowOf(kVersionRegister, regs[kVersionRegister]).value;
        report.text = toUtf8(textFromRegisters(regs));
        return report;
    };
    return plan;
}

// START and COUNT as read and watch take them: none for registers 0..254, START alone for one.
bool startAndCount(const std::string& startText, const std::string& countText, int& start,
                   int& count, std::string& why) {
    start = 0;
    count = kRegisterCount - 1;
    if (startText.empty())
        return true;
    // Any size here: past the table is said below, with the allowed values.
    const auto first = number(startText, "START", 0, 999999999, why);
    if (!first)
        return false;
    start = static_cast<int>(*first);
    count = 1;
    if (!countText.empty()) {
        const auto n = number(countText, "COUNT", 0, 999999999, why);
        if (!n)
            return false;
        count = static_cast<int>(*n);
    }
    if (!isValidRange(start, count)) {
        why = "START " + std::to_string(start) + " and COUNT " + std::to_string(count) +
              " reach past the table: START 0..255, COUNT 0..255, START + COUNT at most 256";
        return false;
    }
    return true;
}

} // namespace

int runCommandLine(int argc, char** argv, Output& out) {
    CLI::App app{"Korvel module commands from the command line: read and write registers, send "
                 "the display text, restart, back up, restore or compare settings files, watch "
                 "registers change, on one module or many at once, and scan for modules.",
                 "korvelctl"};
    setUpApp(app);
    app.set_version_flag("--version",
                         "korvelctl " KORVEL_VERSION "\n" KORVEL_COPYRIGHT "\n" KORVEL_LICENCE);
    app.footer(exitCodeHelp() +
               "\nWith several modules: 0 when every module succeeded, otherwise the highest code "
               "of a module;\na summary of the outcomes on stderr names the modules that failed. "
               "scan exits 0 however many\nmodules answer.\n" +
               kHostHelp + "\n");
    app.require_subcommand(1);
    app.fallthrough();

    GlobalOptions options;
    app.add_option("-H,--host", options.host,
                   "the modules' addresses (or the KORVEL_HOST variable); required: an address or "
                   "name, a comma list, a range A-B, a block A/N or @FILE")
        ->envname("KORVEL_HOST");
    app.add_option("-p,--port", options.port, "the modules' port (decimal)")->capture_default_str();
    app.add_option("--connect-timeout", options.connectTimeout,
                   "MS to wait for the connection, as the window")
        ->capture_default_str();
    app.add_option("--answer-timeout", options.answerTimeout,
                   "MS to wait for the answer, as the window's 3000 polls of 10 ms")
        ->capture_default_str();
    app.add_option("-o,--output", options.output, "table, json or csv")->capture_default_str();
    app.add_flag("-v,--verbose", options.verbose, "every frame sent and received on stderr");
    app.add_option("--jobs", options.jobs,
                   "at most N modules at once; lowered to fit the open-files limit")
        ->capture_default_str();

    ReadOptions readOptions;
    auto* read = app.add_subcommand("read", "function 3; without arguments all registers 0..254");
    read->add_option("START", readOptions.start, "first register, 0..255");
    read->add_option("COUNT", readOptions.count, "number of registers, 0..255 (1 with START alone)");

    WriteOptions writeOptions;
    auto* write = app.add_subcommand("write", "ADDR=VALUE...: one pair with function 6, a run of "
                                              "consecutive addresses with one function-16 frame");
    write
        ->add_option("ADDR=VALUE", writeOptions.pairs,
                     "VALUE in the grid's format of that row (\"1.01\" for the version, one "
                     "character for a text row) or a number 0..65535 (also 0x..)")
        ->required();

    TextOptions textOptions;
    auto* textCmd = app.add_subcommand("text", "send the display text, as the window's \"Send\"");
    textCmd->add_option("TEXT", textOptions.text, "at most 100 UTF-16 code units")->required();

    auto* restart =
        app.add_subcommand("restart", "restart the module, as the window's \"Restart Korvel\"");

    BackupOptions backupOptions;
    auto* backup = app.add_subcommand(
        "backup", "read all registers and save a settings file; into a directory (one that "
                  "exists, a name ending in /, or always with several modules) one file per "
                  "module, HOST_PORT.json");
    backup->add_option("FILE", backupOptions.path, "the settings file, - for stdout, or DIR")
        ->required();

    RestoreOptions restoreOptions;
    auto* restore = app.add_subcommand(
        "restore", "write a settings file's settings to the module, then read back and verify");
    restore->add_option("FILE", restoreOptions.path, "the settings file, - for stdin")->required();
    restore->add_flag("--include-network", restoreOptions.includeNetwork,
                      "also write registers 24..36 (IP, mask, gateway, port); one module only");
    restore->add_flag("--dry-run", restoreOptions.dryRun,
                      "print the frames it would send, send nothing");

    DiffOptions diffOptions;
    auto* diff = app.add_subcommand(
        "diff", "read the module and list the registers that differ from a settings file: "
                "those restore writes");
    diff->add_option("FILE", diffOptions.path, "the settings file, - for stdin")->required();
    diff->add_flag("--all", diffOptions.all, "every register the file holds");
    diff->add_flag("--include-network", diffOptions.includeNetwork,
                   "also registers 24..36, as restore --include-network writes them");

    auto* scan = app.add_subcommand(
        "scan", "list the modules that answer among the hosts given: host, port, version and "
                "display text; silent or refusing hosts are left out");

    WatchArguments watchArguments;
    auto* watch = app.add_subcommand(
        "watch", "read the registers every interval; print all at the first poll, then only "
                 "those that changed, each with its time (Ctrl+C ends it)");
    watch->add_option("START", watchArguments.start, "first register, 0..255");
    watch->add_option("COUNT", watchArguments.count,
                      "number of registers, 0..255 (1 with START alone)");
    watch
        ->add_option("--interval", watchArguments.interval,
                     "MS between polls, at least " +
                         std::to_string(kShortestWatchInterval.count()))
        ->capture_default_str();
    watch->add_option("--count", watchArguments.polls, "stop after N polls");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        // A mistyped command reads as no command at all; name the word that was not one.
        if (app.get_subcommands().empty() && !app.remaining().empty())
            return refuse("unknown command '" + app.remaining().front() +
                          "' (read, write, text, restart, backup, restore, diff, scan, watch)");
        return refuse(error.what());
    }

    std::string why;
    if (options.host.empty())
        return refuse("no module address: give -H/--host or set KORVEL_HOST");
    const auto port = number(options.port, "port", 1, 65535, why);
    const auto connectMs = number(options.connectTimeout, "--connect-timeout", 1, 3600000, why);
    const auto answerMs = number(options.answerTimeout, "--answer-timeout", 1, 3600000, why);
    const auto jobs = number(options.jobs, "--jobs", 1, 1000000, why);
    if (!port || !connectMs || !answerMs || !jobs)
        return refuse(why);
    const std::map<std::string, Format> formats = {
        {"table", Format::Table}, {"json", Format::Json}, {"csv", Format::Csv}};
    const auto format = formats.find(options.output);
    if (format == formats.end())
        return refuse("unknown output format '" + options.output + "' (table, json, csv)");
    client::HostRules hostRules;
    hostRules.defaultPort = static_cast<int>(*port);
    hostRules.readFile = [](const std::string& name, std::string* why) {
        return readWhole(name, why);
    };
    const auto hosts = client::parseHostList(options.host, hostRules);
    if (!hosts)
        return refuse("-H/--host: " + hosts.error().text);
    const bool several = hosts->size() > 1;

    FleetOptions fleet;
    fleet.limits.connect = std::chrono::milliseconds(*connectMs);
    fleet.limits.answer = std::chrono::milliseconds(*answerMs);
    fleet.format = format->second;
    fleet.verbose = options.verbose;

    std::optional<Plan> plan;
    if (*read) {
        int start = 0, count = 0;
        if (!startAndCount(readOptions.start, readOptions.count, start, count, why))
            return refuse(why);
        plan = readPlan(start, count);
    } else if (*write) {
        plan = writePlan(writeOptions.pairs, why);
    } else if (*textCmd) {
        plan = textPlan(textOptions.text, why);
    } else if (*restart) {
        plan = writingPlan({{client::restart(), "restart"}});
    } else if (*backup) {
        const std::string& path = backupOptions.path;
        const bool directory =
            path != "-" &&
            (several || endsInSeparator(path) ||
             std::filesystem::is_directory(pathFromUtf8(path)));
        if (several && path == "-")
            return refuse("backup of several modules takes a directory, not -");
        if (directory) {
            std::error_code error;
            std::filesystem::create_directories(pathFromUtf8(path), error);
            if (!std::filesystem::is_directory(pathFromUtf8(path)))
                return refuse("backup into a directory: cannot make '" + path + "' one");
        }
        plan = backupPlan(path, directory);
    } else if (*restore) {
        // One file's IP settings on many modules would give them all one address.
        if (restoreOptions.includeNetwork && several)
            return refuse("restore --include-network takes one module: one file's IP settings "
                          "on " +
                          std::to_string(hosts->size()) +
                          " modules would give them all the same address");
        if (const auto file = loadSettings(restoreOptions.path, why))
            plan = restorePlan(*file, restoreOptions.includeNetwork, restoreOptions.dryRun);
    } else if (*diff) {
        if (const auto file = loadSettings(diffOptions.path, why))
            plan = diffPlan(*file, diffOptions.path, diffOptions.all, diffOptions.includeNetwork);
    } else if (*scan) {
        fleet.scan = true;
        plan = scanPlan();
    } else if (*watch) {
        WatchOptions watching;
        if (!startAndCount(watchArguments.start, watchArguments.count, watching.start,
                           watching.count, why))
            return refuse(why);
        const auto interval = number(watchArguments.interval, "--interval",
                                     kShortestWatchInterval.count(), 86400000, why);
        if (!interval)
            return refuse(why);
        watching.interval = std::chrono::milliseconds(*interval);
        if (!watchArguments.polls.empty()) {
            const auto polls = number(watchArguments.polls, "--count", 1, 999999999, why);
            if (!polls)
                return refuse(why);
            watching.polls = static_cast<std::uint64_t>(*polls);
        }
        watching.limits = fleet.limits;
        watching.format = fleet.format;
        watching.verbose = fleet.verbose;
        watching.jobs = fittingJobs(static_cast<std::size_t>(*jobs), hosts->size());
        if (watching.jobs == 0)
            return noRoom();
        return runWatch(*hosts, watching, out);
    }
    if (!plan)
        return refuse(why.empty() ? "nothing to do" : why);
    fleet.jobs = fittingJobs(static_cast<std::size_t>(*jobs), hosts->size());
    if (fleet.jobs == 0)
        return noRoom();
    return runFleet(*hosts, *plan, fleet, out);
}

int main(int argc, char** argv) {
    korvel::windows::acceptSlashHelp(argc, argv);
#ifndef _WIN32
    // A reader that has gone is a write error with its reason (exit 7), not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    Output out;
    try {
        const int code = runCommandLine(argc, argv, out);
        // What went to stdout through the streams (help, version) must have got there.
        if (std::cout.flush() && std::fflush(stdout) == 0 && !std::ferror(stdout))
            return code;
        std::cerr << "korvelctl: cannot write the output; what the modules answered is lost\n";
        return std::max(code, kExitOutputFailed);
    } catch (const std::system_error& error) {
        // The system refused what any run needs (an event loop, a descriptor, a thread).
        std::cerr << "korvelctl: " << error.what() << "; raise the open-files limit (ulimit -n) "
                  << "if it is low\n";
        return exitCode(Kind::OutOfSockets);
    } catch (const std::exception& error) {
        std::cerr << "korvelctl: " << error.what() << '\n';
        return exitCode(Kind::OutOfSockets);
    }
}
