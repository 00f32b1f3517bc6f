// korvelctl: every module command from the command line, and settings files, on one module or
// many at once. The same frames as the window, through the same client layer: each command
// (commands/) builds a client operation from its options; the run renders each module's typed
// result in the chosen output format.
#include "commands.h"
#include "files.h"
#include "help_format.h"
#include "hosts.h"
#include "input.h"
#include "slash_help.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <map>
#include <new>
#include <system_error>

using namespace korvel;
using namespace korvel::cli;

namespace {

constexpr int kDefaultPort = 502;
constexpr Format kDefaultFormat = Format::Table;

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
    Format format = kDefaultFormat;
    bool verbose = false;
    bool bom = false;
    std::string jobs = std::to_string(client::kDefaultConcurrency);
};

const std::map<std::string, Format> kFormats = {
    {"table", Format::Table}, {"json", Format::Json}, {"csv", Format::Csv}};

// CLI11's check of the name, with a refusal that names the choices.
CLI::Validator formatNames() {
    return CLI::Validator(
        [checked = CLI::CheckedTransformer(kFormats)](std::string& input) {
            const std::string given = input;
            const std::string error = checked(input);
            return error.empty() ? error
                                 : "unknown output format '" + given + "' (table, json, csv)";
        },
        "", "FORMAT");
}

// "Exit codes:" and a line per code of the outcome table, the lines of kinds sharing a code
// joined by "; ".
std::string exitCodeHelp() {
    std::string help = "Exit codes:";
    int code = -1;
    for (const KindInfo& row : kinds()) {
        if (row.exitCode != code) {
            code = row.exitCode;
            const std::string number = std::to_string(code);
            help += "\n  " + number + std::string(5 - number.size(), ' ') + row.help;
        } else {
            help += std::string("; ") + row.help;
        }
    }
    return help;
}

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

// Parses the command line and runs its command; the exit code before the output's own check.
Ending runCommandLine(int argc, char** argv, Output& out) {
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
        ->envname("KORVEL_HOST")
        ->type_name("HOSTS");
    app.add_option("-p,--port", options.port, "the modules' port (decimal)")
        ->type_name("PORT")
        ->capture_default_str();
    app.add_option("--connect-timeout", options.connectTimeout,
                   "milliseconds to wait for the connection, as the window")
        ->type_name("MS")
        ->capture_default_str();
    app.add_option("--answer-timeout", options.answerTimeout,
                   "milliseconds to wait for the answer, as the window's 3000 polls of 10 ms")
        ->type_name("MS")
        ->capture_default_str();
    app.add_option("-o,--output", options.format, "table, json or csv")
        ->transform(formatNames())
        ->type_name("FORMAT")
        ->default_str("table");
    app.add_flag("--bom", options.bom,
                 "start CSV with a UTF-8 byte-order mark, so that Excel reads it as UTF-8");
    app.add_flag("-v,--verbose", options.verbose, "every frame sent and received on stderr");
    app.add_option("--jobs", options.jobs,
                   "at most N modules at once; lowered to fit the open-files limit")
        ->type_name("N")
        ->capture_default_str();

    Planner planner;
    addRead(app, planner);
    addWrite(app, planner);
    addText(app, planner);
    addRestart(app, planner);
    addBackup(app, planner);
    addRestore(app, planner);
    addDiff(app, planner);
    addScan(app, planner);
    addWatch(app, planner);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return {app.exit(help), 0};
    } catch (const CLI::CallForAllHelp& help) {
        return {app.exit(help), 0};
    } catch (const CLI::CallForVersion& version) {
        return {app.exit(version), 0};
    } catch (const CLI::ParseError& error) {
        // A mistyped command reads as no command at all; name the word that was not one.
        if (app.get_subcommands().empty() && !app.remaining().empty())
            return {refuse("unknown command '" + app.remaining().front() +
                           "' (read, write, text, restart, backup, restore, diff, scan, watch)"),
                    0};
        if (app.get_option("--host")->count() > 1)
            return {refuse("-H/--host is given " + std::to_string(app.get_option("--host")->count()) +
                           " times; name every module in one list, -H A,B"),
                    0};
        // CLI11 takes "-x" for an option, and then misses the text itself.
        const CLI::App* text = app.get_subcommand("text");
        if (text && text->parsed() && !text->get_option("TEXT")->count())
            for (int k = 1; k < argc; ++k)
                if (argv[k][0] == '-' && argv[k][1] != '\0' && std::string_view(argv[k]) != "--" &&
                    k > 1 && std::string_view(argv[k - 1]) == "text")
                    return {refuse("a text that starts with '-' goes after --: text -- " +
                                   std::string(argv[k])),
                            0};
        return {refuse(error.what()), 0};
    }

    std::string why;
    if (options.host.empty())
        return {refuse("no module address: give -H/--host or set KORVEL_HOST"), 0};
    const auto port = number(options.port, "port", 1, 65535, why);
    const auto connectMs = number(options.connectTimeout, "--connect-timeout",
                                  client::kMinTimeLimitMs, client::kMaxTimeLimitMs, why);
    const auto answerMs = number(options.answerTimeout, "--answer-timeout",
                                 client::kMinTimeLimitMs, client::kMaxTimeLimitMs, why);
    const auto jobs = number(options.jobs, "--jobs", 1, 1000000, why);
    if (!port || !connectMs || !answerMs || !jobs)
        return {refuse(why), 0};
    client::HostRules hostRules;
    hostRules.defaultPort = static_cast<int>(*port);
    hostRules.readFile = [](const std::string& name, std::string* why) {
        return client::readWhole(name, why);
    };
    const auto hosts = client::parseHostList(options.host, hostRules);
    if (!hosts)
        return {refuse("-H/--host: " + hosts.error().text), 0};

    Globals globals;
    globals.targets = *hosts;
    globals.run.limits.connect = std::chrono::milliseconds(*connectMs);
    globals.run.limits.answer = std::chrono::milliseconds(*answerMs);
    globals.run.format = options.format;
    globals.run.verbose = options.verbose;
    globals.run.bom = options.bom;

    const Plan plan = planner(globals);
    if (!plan.run)
        return {refuse(plan.refusal.empty() ? "nothing to do" : plan.refusal), 0};
    globals.run.jobs = fittingJobs(static_cast<std::size_t>(*jobs), globals.targets.size());
    if (globals.run.jobs == 0)
        return {noRoom(), 0};
    return plan.run(globals, out);
}

// The system refused a descriptor (an event loop, a pipe): the open-files limit, not a fault of
// korvelctl or of a module.
bool outOfDescriptors(const std::system_error& error) {
    return error.code() == std::errc::too_many_files_open ||
           error.code() == std::errc::too_many_files_open_in_system;
}

} // namespace

int main(int argc, char** argv) {
    korvel::windows::acceptSlashHelp(argc, argv);
#ifndef _WIN32
    // A reader that has gone is a write error with its reason (exit 7), not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    Output out;
    try {
        return endOfRun(runCommandLine(argc, argv, out), out);
    } catch (const std::system_error& error) {
        if (outOfDescriptors(error)) {
            std::cerr << "korvelctl: " << error.what()
                      << "; raise the open-files limit (ulimit -n)\n";
            return exitCode(Kind::OutOfSockets);
        }
        std::cerr << "korvelctl: internal failure: " << error.what() << '\n';
        return exitCode(Kind::InternalFailure);
    } catch (const std::bad_alloc&) {
        std::cerr << "korvelctl: internal failure: out of memory\n";
        return exitCode(Kind::InternalFailure);
    } catch (const std::exception& error) {
        std::cerr << "korvelctl: internal failure: " << error.what() << '\n';
        return exitCode(Kind::InternalFailure);
    }
}
