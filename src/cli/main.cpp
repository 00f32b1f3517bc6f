// korvelctl: every module command from the command line, and settings files. One command on
// one module per run; the same frames as the window, through the same client.
#include "client.h"
#include "grid_cells.h"
#include "input_rules.h"
#include "output.h"
#include "settings_file.h"
#include "unicode.h"
#include "values.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

using namespace korvel;
using cli::Format;

namespace {

enum Exit {
    kSuccess = 0,
    kDifferences = 1,
    kRefusedInput = 2,
    kNoConnection = 3,
    kNothingReceived = 4,
    kErrorAnswer = 5,
    kVerifyMismatch = 6,
    kInterrupted = 130,
};

constexpr const char* kExitCodes = R"(Exit codes:
  0  success
  1  diff: the module differs from the file
  2  usage error or refused input; nothing was sent (bad register address, value out of
     range, unknown register format, START/COUNT past 255, port outside 1..65535,
     unreadable or invalid settings file)
  3  no connection to the module
  4  the module sent nothing (or broke the connection before answering)
  5  the module answered with an error answer, a wrong function or an incomplete answer
  6  restore: the module read back something other than was written
Host: -H/--host or the KORVEL_HOST variable.)";

struct Options {
    std::string host;
    int port = 502;
    int connectTimeoutMs = link::kDeviceTimings.connectTimeoutMs;
    int answerTimeoutMs = link::kDeviceTimings.pollCount * link::kDeviceTimings.pollIntervalMs;
    std::string output = "table";
    bool verbose = false;
};

// -v: every frame on stderr, as the window's log writes it.
class Transcript : public client::Observer {
public:
    void sending(const client::Target&, Bytes frame) override {
        std::cerr << "Send: " << hexDump(frame) << '\n';
    }
    void received(const client::Target&, Bytes answer) override {
        std::cerr << "Receive: " << hexDump(answer) << "\n\n";
    }
};

class Session {
public:
    Session(const Options& options, Format format)
        : target_{options.host, options.port}, format_(format), verbose_(options.verbose) {
        timings_.connectTimeoutMs = options.connectTimeoutMs;
        timings_.pollCount = std::max(1, options.answerTimeoutMs / timings_.pollIntervalMs);
    }

    const client::Target& target() const { return target_; }
    Format format() const { return format_; }
    std::string where() const { return target_.host + ":" + std::to_string(target_.port); }

    client::Outcome run(const client::Command& command) {
        return client::run(command, target_, timings_, verbose_ ? &transcript_ : nullptr);
    }

    cli::Result result() const {
        cli::Result result;
        result.host = target_.host;
        result.port = target_.port;
        return result;
    }

    // Tells the user what failed, on stderr and (json) stdout; returns the exit code.
    int fail(const std::string& error, const std::string& reason, int code,
             cli::Result result = {}) const {
        std::cerr << "korvelctl: " << where() << ": " << reason << '\n';
        if (format_ == Format::Json) {
            result.host = target_.host;
            result.port = target_.port;
            result.ok = false;
            result.error = error;
            result.reason = reason;
            cli::print(std::cout, format_, result);
        }
        return code;
    }

    int failed(const client::Outcome& outcome, const std::string& doing) const {
        switch (outcome.kind) {
        case client::OutcomeKind::NoConnection:
            return fail("no-connection",
                        doing +
                            ": no connection (refused, unreachable, unknown host or no answer to "
                            "the connect within " +
                            std::to_string(timings_.connectTimeoutMs) + " ms)",
                        kNoConnection);
        case client::OutcomeKind::NothingReceived:
            return fail("nothing-received", doing + ": the module sent nothing", kNothingReceived);
        case client::OutcomeKind::IoError:
            return fail("nothing-received",
                        doing + ": the connection broke before an answer: " + outcome.error,
                        kNothingReceived);
        case client::OutcomeKind::Refused: return failedCheck(outcome, doing);
        case client::OutcomeKind::Abandoned:
            return fail("abandoned", doing + ": abandoned", kInterrupted);
        case client::OutcomeKind::Ok: break;
        }
        return kSuccess;
    }

private:
    int failedCheck(const client::Outcome& outcome, const std::string& doing) const {
        const std::string answer = " (answer: " + hexDump(outcome.received) + ")";
        switch (outcome.check.fault) {
        case AnswerFault::DeviceError: {
            char code[8];
            std::snprintf(code, sizeof code, "%02X", outcome.check.exceptionCode);
            return fail("error-answer", doing + ": the module answered with error code " + code,
                        kErrorAnswer);
        }
        case AnswerFault::WrongFunction:
            return fail("wrong-function",
                        doing + ": the answer carries the wrong function code" + answer,
                        kErrorAnswer);
        case AnswerFault::Incomplete:
            return fail("incomplete-answer", doing + ": the answer is incomplete" + answer,
                        kErrorAnswer);
        case AnswerFault::None: break;
        }
        return kErrorAnswer;
    }

    client::Target target_;
    link::Timings timings_ = link::kDeviceTimings;
    Format format_;
    bool verbose_;
    Transcript transcript_;
};

int refuse(const std::string& why) {
    std::cerr << "korvelctl: " << why << "; nothing was sent\n";
    return kRefusedInput;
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

int readCommand(Session& session, int start, int count) {
    const client::Outcome outcome = session.run(client::readRange(start, count));
    if (!outcome.ok())
        return session.failed(outcome, "read " + std::to_string(start) + ".." +
                                           std::to_string(start + count - 1));
    cli::Result result = session.result();
    result.rows = cli::rowsOf(start, outcome.values);
    cli::print(std::cout, session.format(), result);
    return kSuccess;
}

int writeCommand(Session& session, const std::vector<std::string>& pairs) {
    std::map<int, std::uint16_t> writes;
    for (const std::string& pair : pairs) {
        const cli::ParsedAssignment parsed = cli::parseAssignment(pair);
        if (!parsed.assignment)
            return refuse(parsed.error);
        if (!writes.emplace(parsed.assignment->address, parsed.assignment->value).second)
            return refuse("register " + std::to_string(parsed.assignment->address) +
                          " is given twice");
    }
    // One pair: function 6; otherwise one function-16 frame per run of consecutive addresses.
    std::vector<client::Command> commands;
    std::vector<std::uint16_t> run;
    int runStart = -1;
    auto flush = [&] {
        if (run.size() == 1)
            commands.push_back(client::writeOne(runStart, run[0]));
        else if (!run.empty())
            commands.push_back(client::writeRange(runStart, run));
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
    cli::Result result = session.result();
    for (const client::Command& command : commands) {
        const client::Outcome outcome = session.run(command);
        if (!outcome.ok())
            return session.failed(outcome, "write " + std::to_string(command.start) + ".." +
                                               std::to_string(command.start + command.count - 1));
        for (const cli::Row& row : cli::rowsOf(command.start, command.values))
            result.rows.push_back(row);
    }
    cli::print(std::cout, session.format(), result);
    return kSuccess;
}

int textCommand(Session& session, const std::string& utf8) {
    const auto text = fromUtf8(utf8);
    if (!text)
        return refuse("the text is not valid UTF-8");
    if (text->size() > static_cast<std::size_t>(kMaxTextLength))
        return refuse("the text has " + std::to_string(text->size()) +
                      " UTF-16 code units; the display holds at most 100");
    const client::Command command = client::text(*text);
    const client::Outcome outcome = session.run(command);
    if (!outcome.ok())
        return session.failed(outcome, "text");
    cli::Result result = session.result();
    result.rows = cli::rowsOf(command.start, command.values);
    cli::print(std::cout, session.format(), result);
    return kSuccess;
}

int restartCommand(Session& session) {
    const client::Command command = client::restart();
    const client::Outcome outcome = session.run(command);
    if (!outcome.ok())
        return session.failed(outcome, "restart");
    cli::Result result = session.result();
    result.rows = cli::rowsOf(command.start, command.values);
    cli::print(std::cout, session.format(), result);
    return kSuccess;
}

// Registers 0..254 with one read, as "Read all registers"; register 255 with one more when
// asked for.
std::optional<RegisterTable> readModule(Session& session, bool withLast, int& code) {
    RegisterTable regs{};
    const client::Outcome all = session.run(client::readAll());
    if (!all.ok()) {
        code = session.failed(all, "read all registers");
        return std::nullopt;
    }
    std::copy(all.values.begin(), all.values.end(), regs.begin());
    if (withLast) {
        const client::Outcome last = session.run(client::readRange(kRegisterCount - 1, 1));
        if (!last.ok()) {
            code = session.failed(last, "read register 255");
            return std::nullopt;
        }
        regs[kRegisterCount - 1] = last.values[0];
    }
    return regs;
}

int backupCommand(Session& session, const std::string& path) {
    int code = kSuccess;
    const auto regs = readModule(session, false, code);
    if (!regs)
        return code;
    const std::string document = settings::toJson(settings::fromRegisters(
        *regs, settings::kSavedRegisters, session.target().host, session.target().port, nowUtc()));
    if (path == "-") {
        std::cout << document;
        return kSuccess;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << document;
    out.close();
    if (!out) {
        std::cerr << "korvelctl: cannot write settings file '" << path << "'\n";
        return kRefusedInput;
    }
    if (session.format() == Format::Json) {
        cli::Result result = session.result();
        result.extra = {{"file", cli::jsonString(path)}};
        cli::print(std::cout, session.format(), result);
    } else if (session.format() == Format::Table) {
        std::cout << "Saved registers 0..254 of " << session.where() << " to " << path << '\n';
    }
    return kSuccess;
}

struct Difference {
    int address;
    std::uint16_t expected;
    std::uint16_t actual;
};

void printDifferences(const Session& session, const std::vector<Difference>& differences,
                      const char* expectedName, const char* actualName) {
    if (session.format() == Format::Json)
        return;
    if (session.format() == Format::Csv) {
        std::cout << "address,label," << expectedName << ',' << actualName << ',' << expectedName
                  << "_raw," << actualName << "_raw\r\n";
        for (const Difference& d : differences) {
            const cli::Row e = cli::rowOf(d.address, d.expected),
                           a = cli::rowOf(d.address, d.actual);
            std::cout << d.address << ',' << cli::csvField(e.label) << ',' << cli::csvField(e.value)
                      << ',' << cli::csvField(a.value) << ',' << d.expected << ',' << d.actual
                      << "\r\n";
        }
        return;
    }
    std::vector<std::vector<std::string>> lines = {{"address", "label", expectedName, actualName}};
    for (const Difference& d : differences) {
        const cli::Row e = cli::rowOf(d.address, d.expected), a = cli::rowOf(d.address, d.actual);
        lines.push_back({std::to_string(d.address), e.label,
                         e.value + " (" + std::to_string(d.expected) + ")",
                         a.value + " (" + std::to_string(d.actual) + ")"});
    }
    if (differences.empty())
        return;
    cli::printAligned(std::cout, lines);
}

std::string differencesJson(const std::vector<Difference>& differences, const char* expectedName,
                            const char* actualName) {
    std::string json = "[";
    for (const Difference& d : differences) {
        const cli::Row e = cli::rowOf(d.address, d.expected), a = cli::rowOf(d.address, d.actual);
        json += (json.size() > 1 ? "," : "") + std::string("{\"address\":") +
                std::to_string(d.address) + ",\"label\":" + cli::jsonString(e.label) + ",\"" +
                expectedName + "\":" + cli::jsonString(e.value) + ",\"" + actualName +
                "\":" + cli::jsonString(a.value) + ",\"" + expectedName +
                "Raw\":" + std::to_string(d.expected) + ",\"" + actualName +
                "Raw\":" + std::to_string(d.actual) + "}";
    }
    return json + "]";
}

int restoreCommand(Session& session, const std::string& path, bool includeNetwork, bool dryRun) {
    std::string why;
    const auto file = loadSettings(path, why);
    if (!file)
        return refuse(why);
    std::vector<client::Command> commands;
    for (const settings::Run& run : settings::restoreRuns(*file, includeNetwork))
        commands.push_back(client::writeRange(run.start, run.values));
    if (dryRun) {
        if (session.format() == Format::Json) {
            std::string frames = "[";
            for (const auto& command : commands) {
                std::string hex = hexDump(command.frame);
                hex.pop_back();
                frames += (frames.size() > 1 ? "," : "") + cli::jsonString(hex);
            }
            cli::Result result = session.result();
            result.extra = {{"dryRun", "true"}, {"frames", frames + "]"}};
            cli::print(std::cout, session.format(), result);
        } else {
            for (const auto& command : commands)
                std::cout << "Send: " << hexDump(command.frame) << '\n';
        }
        return kSuccess;
    }
    cli::Result result = session.result();
    for (const client::Command& command : commands) {
        const client::Outcome outcome = session.run(command);
        if (!outcome.ok())
            return session.failed(outcome, "restore, write " + std::to_string(command.start) +
                                               ".." +
                                               std::to_string(command.start + command.count - 1));
        for (const cli::Row& row : cli::rowsOf(command.start, command.values))
            result.rows.push_back(row);
    }
    int code = kSuccess;
    const auto regs = readModule(session, false, code);
    if (!regs)
        return code;
    std::vector<Difference> differences;
    std::string list;
    for (const client::Command& command : commands) {
        for (int k = 0; k < command.count; ++k) {
            const int reg = command.start + k;
            if ((*regs)[reg] != command.values[k]) {
                differences.push_back({reg, command.values[k], (*regs)[reg]});
                list += (list.empty() ? "" : ", ") + std::to_string(reg);
            }
        }
    }
    if (!differences.empty()) {
        printDifferences(session, differences, "written", "read");
        cli::Result failure;
        failure.extra = {{"differences", differencesJson(differences, "written", "read")}};
        return session.fail("verify-mismatch",
                            "restore: read back differs from what was written in " +
                                std::to_string(differences.size()) + " register(s): " + list,
                            kVerifyMismatch, failure);
    }
    if (session.format() == Format::Table)
        std::cout << "Restored " << result.rows.size() << " registers in " << commands.size()
                  << " frames to " << session.where() << "; read back and verified.\n";
    else
        cli::print(std::cout, session.format(), result);
    return kSuccess;
}

int diffCommand(Session& session, const std::string& path) {
    std::string why;
    const auto file = loadSettings(path, why);
    if (!file)
        return refuse(why);
    const bool withLast =
        std::any_of(file->registers.begin(), file->registers.end(),
                    [](const settings::Entry& e) { return e.address == kRegisterCount - 1; });
    int code = kSuccess;
    const auto regs = readModule(session, withLast, code);
    if (!regs)
        return code;
    std::vector<Difference> differences;
    for (const settings::Entry& entry : file->registers) {
        if ((*regs)[entry.address] != entry.value)
            differences.push_back({entry.address, entry.value, (*regs)[entry.address]});
    }
    std::sort(differences.begin(), differences.end(),
              [](const Difference& a, const Difference& b) { return a.address < b.address; });
    if (session.format() == Format::Json) {
        cli::Result result = session.result();
        result.extra = {{"differences", differencesJson(differences, "file", "module")}};
        result.listRows = false;
        cli::print(std::cout, Format::Json, result);
    } else {
        printDifferences(session, differences, "file", "module");
        if (differences.empty() && session.format() == Format::Table)
            std::cout << "No differences between " << session.where() << " and " << path << ".\n";
    }
    return differences.empty() ? kSuccess : kDifferences;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Korvel module commands from the command line: read and write registers, send "
                 "the display text, restart, and back up, restore or compare settings files.",
                 "korvelctl"};
    app.set_version_flag("--version", "korvelctl " KORVEL_VERSION);
    app.footer(kExitCodes);
    app.require_subcommand(1);
    app.fallthrough();

    Options options;
    app.add_option("-H,--host", options.host,
                   "the module's address (or the KORVEL_HOST variable); required")
        ->envname("KORVEL_HOST");
    app.add_option("-p,--port", options.port, "the module's port (default 502)");
    app.add_option("--connect-timeout", options.connectTimeoutMs,
                   "MS to wait for the connection (default 3000)");
    app.add_option("--answer-timeout", options.answerTimeoutMs,
                   "MS to wait for the answer (default 30000)");
    app.add_option("-o,--output", options.output, "table (default), json or csv");
    app.add_flag("-v,--verbose", options.verbose, "every frame sent and received on stderr");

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
    auto* backup = app.add_subcommand("backup", "read all registers and save a settings file");
    backup->add_option("FILE", path, "the settings file, - for stdout")->required();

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

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? kSuccess : kRefusedInput;
    }

    if (options.host.empty())
        return refuse("no module address: give -H/--host or set KORVEL_HOST");
    if (!isValidPort(options.port))
        return refuse("port " + std::to_string(options.port) + " is outside 1..65535");
    if (options.connectTimeoutMs < 1 || options.answerTimeoutMs < 1)
        return refuse("time limits must be at least 1 ms");
    const std::map<std::string, Format> formats = {
        {"table", Format::Table}, {"json", Format::Json}, {"csv", Format::Csv}};
    const auto format = formats.find(options.output);
    if (format == formats.end())
        return refuse("unknown output format '" + options.output + "' (table, json, csv)");

    Session session(options, format->second);
    if (*read) {
        if (startOption->count() == 0)
            start = 0, count = 255;
        else if (countOption->count() == 0)
            count = 1;
        if (!isValidRange(start, count))
            return refuse("START " + std::to_string(start) + " and COUNT " + std::to_string(count) +
                          " reach past the table: START 0..255, COUNT 0..255, START + COUNT at "
                          "most 256");
        return readCommand(session, start, count);
    }
    if (*write)
        return writeCommand(session, pairs);
    if (*textCmd)
        return textCommand(session, text);
    if (*restart)
        return restartCommand(session);
    if (*backup)
        return backupCommand(session, path);
    if (*restore)
        return restoreCommand(session, path, includeNetwork, dryRun);
    if (*diff)
        return diffCommand(session, path);
    return kRefusedInput;
}
