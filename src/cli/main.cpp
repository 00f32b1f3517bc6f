// korvelctl: every module command from the command line, and settings files, on one module or
// many at once. The same frames as the window, through the same client; a command is a plan of
// exchanges per module, which the fleet runner (fleet.h) carries out on every module given.
#include "client.h"
#include "fleet.h"
#include "grid_cells.h"
#include "host_list.h"
#include "input_rules.h"
#include "output.h"
#include "settings_file.h"
#include "slash_help.h"
#include "text_registers.h"
#include "unicode.h"
#include "values.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

using namespace korvel;
using namespace korvel::cli;

namespace {

constexpr const char* kExitCodes = R"(Exit codes:
  0  success
  1  diff: the module differs from the file
  2  usage error or refused input; nothing was sent (bad register address, value out of
     range, unknown register format, START/COUNT past 255, port outside 1..65535,
     unreadable or invalid settings file, bad host list)
  3  no connection to the module
  4  the module sent nothing (or broke the connection before answering)
  5  the module answered with an error answer, a wrong function or an incomplete answer
  6  restore: the module read back something other than was written
  7  the output could not be written (a full disk, a closed stdout, a backup file that
     cannot be saved); what the modules answered is lost
  130  interrupted (Ctrl+C; 143 for SIGTERM); the modules that finished are summed up
With several modules: 0 when every module succeeded, otherwise the highest code of a module;
a summary of the outcomes on stderr names the modules that failed. scan exits 0 however many
modules answer.
Host: -H/--host or the KORVEL_HOST variable: one address or name, a comma list, a range
A.B.C.D-E.F.G.H, a block A.B.C.D/N, or @FILE (a host or host:port a line, # comments);
any entry may end in :PORT.)";

struct Options {
    std::string host;
    int port = 502;
    int connectTimeoutMs = link::kDeviceTimings.connectTimeoutMs;
    int answerTimeoutMs = link::kDeviceTimings.pollCount * link::kDeviceTimings.pollIntervalMs;
    std::string output = "table";
    bool verbose = false;
    int jobs = static_cast<int>(link::kDefaultConcurrency);
};

int refuse(const std::string& why) {
    std::cerr << "korvelctl: " << why << "; nothing was sent\n";
    return kRefusedInput;
}

std::string range(int start, int count) {
    return std::to_string(start) + ".." + std::to_string(start + count - 1);
}

std::string nowUtc() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Reads FILE ("-": stdin) as a settings file, or says why not.
std::optional<settings::SettingsFile> loadSettings(const std::string& path, std::string& why) {
    std::ostringstream content;
    if (path == "-") {
        content << std::cin.rdbuf();
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            why = "cannot read settings file '" + path + "'";
            return std::nullopt;
        }
        content << in.rdbuf();
    }
    settings::ReadResult read = settings::fromJson(content.str());
    if (!read.file)
        why = "settings file '" + path + "': " + read.error;
    return std::move(read.file);
}

Plan readPlan(int start, int count) {
    Plan plan;
    plan.steps.push_back({client::readRange(start, count), "read " + range(start, count)});
    plan.finish = [start](Module& module, const std::vector<client::Outcome>& outcomes) {
        Result result = module.result();
        result.rows = rowsOf(start, outcomes[0].values);
        print(module.out, module.format(), result);
        return kSuccess;
    };
    return plan;
}

// Writes and prints what they wrote, once every frame went through.
Plan writingPlan(std::vector<Step> steps) {
    Plan plan;
    plan.steps = std::move(steps);
    std::vector<Row> rows;
    for (const Step& step : plan.steps)
        for (const Row& row : rowsOf(step.command.start, step.command.values))
            rows.push_back(row);
    plan.finish = [rows](Module& module, const std::vector<client::Outcome>&) {
        Result result = module.result();
        result.rows = rows;
        print(module.out, module.format(), result);
        return kSuccess;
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

// Where a module's backup goes: FILE for one module; in the directory for several, named by
// host and port (no colon: Windows refuses it in a file name).
std::string backupPath(const std::string& path, const Module& module, bool several) {
    if (!several)
        return path;
    return (std::filesystem::path(path) /
            (module.target().host + "_" + std::to_string(module.target().port) + ".json"))
        .string();
}

// Writes beside the file and then puts it in place, so that a backup that fails half-way (a
// full disk) leaves the one it was to replace as it was. What is not a plain file (a device,
// a pipe) is written straight into. Returns why it failed, or nothing.
std::string saveWhole(const std::string& file, const std::string& document) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    const bool replace = fs::is_regular_file(status) || !fs::exists(status);
    const std::string written = replace ? file + ".partial" : file;
    auto dropPartial = [&] {
        std::error_code ignored;
        if (replace && fs::is_regular_file(written, ignored))
            fs::remove(written, ignored);
    };
    errno = 0;
    std::ofstream out(written, std::ios::binary | std::ios::trunc);
    out << document;
    out.close();
    if (!out) {
        const std::string why = errno != 0 ? std::strerror(errno) : "the write failed";
        dropPartial();
        return why;
    }
    if (!replace)
        return {};
    fs::rename(written, file, error);
    if (error) {
        // Where renaming does not replace a file that exists.
        fs::remove(file, error);
        fs::rename(written, file, error);
    }
    if (error) {
        dropPartial();
        return error.message();
    }
    return {};
}

Plan backupPlan(const std::string& path, bool several) {
    Plan plan;
    plan.steps = readModuleSteps(false);
    plan.finish = [path, several](Module& module,
                                  const std::vector<client::Outcome>& outcomes) -> int {
        const RegisterTable regs = registersOf(outcomes.data(), 1);
        const std::string document = settings::toJson(settings::fromRegisters(
            regs, settings::kSavedRegisters, module.target().host, module.target().port, nowUtc()));
        if (path == "-") {
            module.out << document;
            return kSuccess;
        }
        const std::string file = backupPath(path, module, several);
        if (const std::string why = saveWhole(file, document); !why.empty())
            return module.fail("output-failed", "cannot write settings file '" + file + "': " + why,
                               kOutputFailed);
        if (module.format() == Format::Json) {
            Result result = module.result();
            result.extra = {{"file", jsonString(file)}};
            print(module.out, module.format(), result);
        } else if (module.format() == Format::Table) {
            module.out << "Saved registers 0..254 of " << module.where() << " to " << file << '\n';
        }
        return kSuccess;
    };
    return plan;
}

struct Difference {
    int address;
    std::uint16_t expected;
    std::uint16_t actual;
};

void printDifferences(Module& module, const std::vector<Difference>& differences,
                      const char* expectedName, const char* actualName) {
    std::ostream& out = module.out;
    if (module.format() == Format::Json)
        return;
    if (module.format() == Format::Csv) {
        out << "address,label," << expectedName << ',' << actualName << ',' << expectedName
            << "_raw," << actualName << "_raw\r\n";
        for (const Difference& d : differences) {
            const Row e = rowOf(d.address, d.expected), a = rowOf(d.address, d.actual);
            out << d.address << ',' << csvField(e.label) << ',' << csvField(e.value) << ','
                << csvField(a.value) << ',' << d.expected << ',' << d.actual << "\r\n";
        }
        return;
    }
    std::vector<std::vector<std::string>> lines = {{"address", "label", expectedName, actualName}};
    for (const Difference& d : differences) {
        const Row e = rowOf(d.address, d.expected), a = rowOf(d.address, d.actual);
        lines.push_back({std::to_string(d.address), e.label,
                         e.value + " (" + std::to_string(d.expected) + ")",
                         a.value + " (" + std::to_string(d.actual) + ")"});
    }
    if (differences.empty())
        return;
    printAligned(out, lines);
}

std::string differencesJson(const std::vector<Difference>& differences, const char* expectedName,
                            const char* actualName) {
    std::string json = "[";
    for (const Difference& d : differences) {
        const Row e = rowOf(d.address, d.expected), a = rowOf(d.address, d.actual);
        json += (json.size() > 1 ? "," : "") + std::string("{\"address\":") +
                std::to_string(d.address) + ",\"label\":" + jsonString(e.label) + ",\"" +
                expectedName + "\":" + jsonString(e.value) + ",\"" + actualName +
                "\":" + jsonString(a.value) + ",\"" + expectedName +
                "Raw\":" + std::to_string(d.expected) + ",\"" + actualName +
                "Raw\":" + std::to_string(d.actual) + "}";
    }
    return json + "]";
}

// A dry run sends nothing, so it has no exchanges: each module prints the frames it would get.
Plan dryRunPlan(std::vector<client::Command> commands) {
    Plan plan;
    plan.finish = [commands](Module& module, const std::vector<client::Outcome>&) {
        // The log's hex has a blank after every byte; a field ends at its last byte.
        auto field = [](const client::Command& command) {
            std::string hex = hexDump(command.frame);
            hex.pop_back();
            return hex;
        };
        if (module.format() == Format::Json) {
            std::string frames = "[";
            for (const auto& command : commands)
                frames += (frames.size() > 1 ? "," : "") + jsonString(field(command));
            Result result = module.result();
            result.extra = {{"dryRun", "true"}, {"frames", frames + "]"}};
            print(module.out, module.format(), result);
        } else if (module.format() == Format::Csv) {
            module.out << "frame\r\n";
            for (const auto& command : commands)
                module.out << field(command) << "\r\n";
        } else {
            for (const auto& command : commands)
                module.out << "Send: " << hexDump(command.frame) << '\n';
        }
        return kSuccess;
    };
    return plan;
}

Plan restorePlan(const settings::SettingsFile& file, bool includeNetwork, bool dryRun) {
    std::vector<client::Command> commands;
    for (const settings::Run& run : settings::restoreRuns(file, includeNetwork))
        commands.push_back(client::writeRange(run.start, run.values));
    if (dryRun)
        return dryRunPlan(std::move(commands));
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
    plan.finish = [commands](Module& module, const std::vector<client::Outcome>& outcomes) -> int {
        const RegisterTable regs = registersOf(&outcomes.back(), 1);
        Result result = module.result();
        std::vector<Difference> differences;
        std::string list;
        for (const client::Command& command : commands) {
            for (const Row& row : rowsOf(command.start, command.values))
                result.rows.push_back(row);
            for (int k = 0; k < command.count; ++k) {
                const int reg = command.start + k;
                if (regs[reg] != command.values[k]) {
                    differences.push_back({reg, command.values[k], regs[reg]});
                    list += (list.empty() ? "" : ", ") + std::to_string(reg);
                }
            }
        }
        if (!differences.empty()) {
            printDifferences(module, differences, "written", "read");
            Result failure;
            failure.extra = {{"differences", differencesJson(differences, "written", "read")}};
            return module.fail("verify-mismatch",
                               "restore: read back differs from what was written in " +
                                   std::to_string(differences.size()) + " register(s): " + list,
                               kVerifyMismatch, failure);
        }
        if (module.format() == Format::Table)
            module.out << "Restored " << result.rows.size() << " registers in " << commands.size()
                       << " frames to " << module.where() << "; read back and verified.\n";
        else
            print(module.out, module.format(), result);
        return kSuccess;
    };
    return plan;
}

Plan diffPlan(const settings::SettingsFile& file, const std::string& path) {
    const bool withLast =
        std::any_of(file.registers.begin(), file.registers.end(),
                    [](const settings::Entry& e) { return e.address == kRegisterCount - 1; });
    Plan plan;
    plan.steps = readModuleSteps(withLast);
    plan.finish = [entries = file.registers, path](Module& module,
                                                   const std::vector<client::Outcome>& outcomes) {
        const RegisterTable regs = registersOf(outcomes.data(), outcomes.size());
        std::vector<Difference> differences;
        for (const settings::Entry& entry : entries) {
            if (regs[entry.address] != entry.value)
                differences.push_back({entry.address, entry.value, regs[entry.address]});
        }
        std::sort(differences.begin(), differences.end(),
                  [](const Difference& a, const Difference& b) { return a.address < b.address; });
        if (module.format() == Format::Json) {
            Result result = module.result();
            result.extra = {{"differences", differencesJson(differences, "file", "module")}};
            result.listRows = false;
            print(module.out, Format::Json, result);
        } else {
            printDifferences(module, differences, "file", "module");
            if (differences.empty() && module.format() == Format::Table)
                module.out << "No differences between " << module.where() << " and " << path
                           << ".\n";
        }
        return differences.empty() ? kSuccess : kDifferences;
    };
    return plan;
}

// scan: one "Read all registers" per address; a module that answers is one row of host, port,
// version as the grid shows it and the display text. Table rows wait for the end to line up
// and come in the order of the host list; json and csv lines come as modules answer.
struct ScanTable {
    std::vector<std::vector<std::string>> rows;
};

Plan scanPlan(const std::shared_ptr<ScanTable>& table) {
    Plan plan;
    plan.steps = readModuleSteps(false);
    plan.finish = [table](Module& module, const std::vector<client::Outcome>& outcomes) {
        const RegisterTable regs = registersOf(outcomes.data(), 1);
        const std::string version = rowOf(kVersionRegister, regs[kVersionRegister]).value;
        const std::string text = toUtf8(textFromRegisters(regs));
        const std::string port = std::to_string(module.target().port);
        switch (module.format()) {
        case Format::Table:
            table->rows.push_back({module.target().host, port, version, text});
            break;
        case Format::Csv:
            module.out << csvField(module.target().host) << ',' << port << ',' << csvField(version)
                       << ',' << csvField(text) << "\r\n";
            break;
        case Format::Json: {
            Result result = module.result();
            result.listRows = false;
            result.extra = {{"version", jsonString(version)}, {"text", jsonString(text)}};
            print(module.out, Format::Json, result);
            break;
        }
        }
        return kSuccess;
    };
    return plan;
}

} // namespace

int runCommandLine(int argc, char** argv) {
    CLI::App app{"Korvel module commands from the command line: read and write registers, send "
                 "the display text, restart, back up, restore or compare settings files, on one "
                 "module or many at once, and scan for modules.",
                 "korvelctl"};
    app.set_version_flag("--version", "korvelctl " KORVEL_VERSION);
    app.footer(kExitCodes);
    app.require_subcommand(1);
    app.fallthrough();

    Options options;
    app.add_option("-H,--host", options.host,
                   "the modules' addresses (or the KORVEL_HOST variable); required: an address or "
                   "name, a comma list, a range A-B, a block A/N or @FILE")
        ->envname("KORVEL_HOST");
    app.add_option("-p,--port", options.port, "the modules' port (default 502)");
    app.add_option("--connect-timeout", options.connectTimeoutMs,
                   "MS to wait for the connection (default 3000)");
    app.add_option("--answer-timeout", options.answerTimeoutMs,
                   "MS to wait for the answer (default 30000)");
    app.add_option("-o,--output", options.output, "table (default), json or csv");
    app.add_flag("-v,--verbose", options.verbose, "every frame sent and received on stderr");
    app.add_option("--jobs", options.jobs,
                   "at most N modules at once (default 512); lower it when the system runs "
                   "out of sockets");

    int start = 0;
    int count = 255;
    auto* read = app.add_subcommand("read", "function 3; without arguments all registers 0..254");
    auto* startOption = read->add_option("START", start, "first register, 0..255");
    auto* countOption =
        read->add_option("COUNT", count, "number of registers, 0..255 (default 1 with START)");

    std::vector<std::string> pairs;
    auto* write = app.add_subcommand("write", "ADDR=VALUE...: one pair with function 6, a run of "
                                              "consecutive addresses with one function-16 frame");
    write
        ->add_option("ADDR=VALUE", pairs,
                     "VALUE in the grid's format of that row (\"1.01\" for the version, one "
                     "character for a text row) or a number 0..65535 (also 0x..)")
        ->required();

    std::string text;
    auto* textCmd = app.add_subcommand("text", "send the display text, as the window's \"Send\"");
    textCmd->add_option("TEXT", text, "at most 100 UTF-16 code units")->required();

    auto* restart =
        app.add_subcommand("restart", "restart the module, as the window's \"Restart Korvel\"");

    std::string path;
    auto* backup = app.add_subcommand(
        "backup", "read all registers and save a settings file; with several modules FILE is "
                  "a directory that gets one file per module, HOST_PORT.json");
    backup->add_option("FILE", path, "the settings file, - for stdout, or the directory")
        ->required();

    bool includeNetwork = false;
    bool dryRun = false;
    auto* restore = app.add_subcommand(
        "restore", "write a settings file's settings to the module, then read back and verify");
    restore->add_option("FILE", path, "the settings file, - for stdin")->required();
    restore->add_flag("--include-network", includeNetwork,
                      "also write registers 24..36 (IP, mask, gateway, port)");
    restore->add_flag("--dry-run", dryRun, "print the frames it would send, send nothing");

    auto* diff = app.add_subcommand(
        "diff", "read the module and list the registers that differ from a settings file");
    diff->add_option("FILE", path, "the settings file, - for stdin")->required();

    auto* scan = app.add_subcommand(
        "scan", "list the modules that answer among the hosts given: host, port, version and "
                "display text; silent or refusing hosts are left out");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // A mistyped command reads as no command at all; name the word that was not one.
        if (app.get_subcommands().empty() && !app.remaining().empty()) {
            std::cerr << "korvelctl: unknown command '" << app.remaining().front()
                      << "' (read, write, text, restart, backup, restore, diff, scan); nothing "
                         "was sent\n";
            return kRefusedInput;
        }
        return app.exit(error) == 0 ? kSuccess : kRefusedInput;
    }

    if (options.host.empty())
        return refuse("no module address: give -H/--host or set KORVEL_HOST");
    if (!isValidPort(options.port))
        return refuse("port " + std::to_string(options.port) + " is outside 1..65535");
    if (options.connectTimeoutMs < 1 || options.answerTimeoutMs < 1)
        return refuse("time limits must be at least 1 ms");
    if (options.jobs < 1)
        return refuse("--jobs must be at least 1");
    const std::map<std::string, Format> formats = {
        {"table", Format::Table}, {"json", Format::Json}, {"csv", Format::Csv}};
    const auto format = formats.find(options.output);
    if (format == formats.end())
        return refuse("unknown output format '" + options.output + "' (table, json, csv)");
    const HostList hosts = parseHostList(options.host, options.port);
    if (!hosts.ok())
        return refuse("-H/--host: " + hosts.error);
    const bool several = hosts.targets.size() > 1;

    FleetOptions fleet;
    fleet.timings.connectTimeoutMs = options.connectTimeoutMs;
    fleet.timings.pollCount = std::max(1, options.answerTimeoutMs / fleet.timings.pollIntervalMs);
    fleet.jobs = static_cast<std::size_t>(options.jobs);
    fleet.format = format->second;
    fleet.verbose = options.verbose;

    std::string why;
    std::optional<Plan> plan;
    if (*read) {
        if (startOption->count() == 0)
            start = 0, count = 255;
        else if (countOption->count() == 0)
            count = 1;
        if (!isValidRange(start, count))
            return refuse("START " + std::to_string(start) + " and COUNT " + std::to_string(count) +
                          " reach past the table: START 0..255, COUNT 0..255, START + COUNT at "
                          "most 256");
        plan = readPlan(start, count);
    } else if (*write) {
        plan = writePlan(pairs, why);
    } else if (*textCmd) {
        plan = textPlan(text, why);
    } else if (*restart) {
        plan = writingPlan({{client::restart(), "restart"}});
    } else if (*backup) {
        if (several) {
            std::error_code error;
            if (path == "-")
                return refuse("backup of several modules takes a directory, not -");
            std::filesystem::create_directories(path, error);
            if (!std::filesystem::is_directory(path))
                return refuse("backup of several modules takes a directory; cannot make '" + path +
                              "' one");
        }
        plan = backupPlan(path, several);
    } else if (*restore || *diff) {
        const auto file = loadSettings(path, why);
        if (file)
            plan = *restore ? restorePlan(*file, includeNetwork, dryRun) : diffPlan(*file, path);
    } else if (*scan) {
        auto table = std::make_shared<ScanTable>();
        fleet.scan = true;
        if (fleet.format == Format::Csv)
            std::cout << "host,port,version,text\r\n";
        const int code = runFleet(hosts.targets, scanPlan(table), fleet, [&] {
            if (fleet.format != Format::Table || table->rows.empty())
                return;
            std::map<std::string, std::size_t> order;
            for (std::size_t k = 0; k < hosts.targets.size(); ++k)
                order[hosts.targets[k].host + ':' + std::to_string(hosts.targets[k].port)] = k;
            std::sort(table->rows.begin(), table->rows.end(), [&](const auto& a, const auto& b) {
                return order[a[0] + ':' + a[1]] < order[b[0] + ':' + b[1]];
            });
            table->rows.insert(table->rows.begin(), {"host", "port", "version", "text"});
            printAligned(std::cout, table->rows);
        });
        return code;
    }
    if (!plan)
        return refuse(why.empty() ? "nothing to do" : why);
    return runFleet(hosts.targets, *plan, fleet);
}

// What went to stdout must have got there: a backup to "-" on a full disk is no success.
int main(int argc, char** argv) {
    korvel::windows::acceptSlashHelp(argc, argv);
    const int code = runCommandLine(argc, argv);
    errno = 0;
    if (std::cout.flush() && std::fflush(stdout) == 0 && !std::ferror(stdout))
        return code;
    // The reason is known only when this last flush is what failed.
    const int reason = errno;
    std::cerr << "korvelctl: cannot write the output"
              << (reason != 0 ? std::string(" (") + std::strerror(reason) + ")" : std::string())
              << "; what the modules answered is lost\n";
    return std::max(code, static_cast<int>(kOutputFailed));
}
