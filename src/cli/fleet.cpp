#include "fleet.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace korvel::cli {
namespace {

bool stderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

// Above this many modules at once the usual soft limit of 1024 open files may not do.
constexpr std::size_t kManyModules = 256;

constexpr int kProgressIntervalMs = 200;

struct Kind {
    int code;
    const char* name;
};
// The outcomes a summary counts, in its order; the first five are always shown.
constexpr Kind kKinds[] = {
    {kSuccess, "ok"},
    {kNoConnection, "no connection"},
    {kNothingReceived, "nothing received"},
    {kErrorAnswer, "error answer"},
    {kVerifyMismatch, "verify mismatch"},
    {kDifferences, "differ"},
    {kRefusedInput, "not saved"},
};

class Run {
public:
    Run(const std::vector<client::Target>& targets, const Plan& plan, const FleetOptions& options)
        : plan_(plan), options_(options), single_(targets.size() == 1 && !options.scan),
          engine_(options.timings, std::max<std::size_t>(1, options.jobs)) {
        modules_.reserve(targets.size());
        for (const client::Target& target : targets)
            modules_.push_back(std::make_unique<State>(
                Module(target, options.format, options.timings.connectTimeoutMs)));
    }

    int run(const std::function<void()>& afterAll) {
        started_ = std::chrono::steady_clock::now();
        if (modules_.size() > kManyModules || options_.jobs > kManyModules)
            link::raiseOpenFileLimit();
        progress_ = !single_ && stderrIsTerminal();
        if (progress_)
            engine_.onTick(kProgressIntervalMs, [this] { showProgress(); });
        engine_.stopOnSignals();
        for (auto& state : modules_)
            step(*state);
        engine_.run();
        clearProgress();
        const int signal = engine_.stopSignal();
        if (afterAll)
            afterAll();
        std::cout.flush();
        const int code = single_         ? modules_.front()->code
                         : options_.scan ? scanSummary(signal != 0)
                                         : summary(signal != 0);
        // The shell's way: 128 and the signal's number, 130 for Ctrl+C and 143 for SIGTERM.
        return code == kInterrupted && signal != 0 ? 128 + signal : code;
    }

private:
    struct State {
        explicit State(Module m) : module(std::move(m)) {}
        Module module;
        std::size_t next = 0;
        std::vector<client::Outcome> outcomes;
        bool done = false;
        int code = kInterrupted;
    };

    void step(State& state) {
        if (state.next == plan_.steps.size()) {
            finish(state, plan_.finish(state.module, state.outcomes));
            return;
        }
        const Step& step = plan_.steps[state.next];
        link::Hooks hooks;
        if (options_.verbose)
            hooks.connected = [this, &state, &step] {
                clearProgress();
                std::cerr << prefix(state) << "Send: " << hexDump(step.command.frame) << '\n';
            };
        engine_.start(
            client::prepare(step.command, state.module.target()),
            [this, &state, &step](link::Result result) { completed(state, step, result); },
            std::move(hooks));
    }

    void completed(State& state, const Step& step, const link::Result& result) {
        if (options_.verbose && result.status == link::Status::Received) {
            clearProgress();
            std::cerr << prefix(state) << "Receive: " << hexDump(result.answer) << "\n\n";
        }
        client::Outcome outcome = client::complete(step.command, result);
        if (outcome.ok()) {
            state.outcomes.push_back(std::move(outcome));
            ++state.next;
            step_(state);
            return;
        }
        if (outcome.kind == client::OutcomeKind::Abandoned && !single_)
            return; // interrupted: counted as not finished
        if (options_.scan) {
            finish(state, outcome.answered() ? kErrorAnswer : kNoConnection);
            return;
        }
        if (result.outOfSockets) {
            outOfSockets_ = true;
            finish(state,
                   state.module.fail(
                       "no-connection",
                       step.doing + ": no connection: the system refused another socket (too many "
                                    "open files); lower --jobs or raise the open-files limit "
                                    "(ulimit -n)",
                       kNoConnection));
            return;
        }
        finish(state, state.module.failed(outcome, step.doing));
    }

    // Named apart so that the member `step` above does not hide it inside lambdas.
    void step_(State& state) { step(state); }

    std::string prefix(const State& state) const {
        return single_ ? std::string() : state.module.where() + ": ";
    }

    void finish(State& state, int code) {
        state.done = true;
        state.code = code;
        ++done_;
        (code == kSuccess ? succeeded_ : failed_) += 1;
        const std::string out = state.module.out.str();
        const std::string err = state.module.err.str();
        clearProgress();
        if (!err.empty())
            std::cerr << err;
        if (single_ || options_.scan) {
            std::cout << out;
        } else if (!out.empty()) {
            switch (options_.format) {
            case Format::Table:
                // A one-line report that names its module ("Saved registers ... of HOST:PORT")
                // needs no heading of its own.
                if (std::count(out.begin(), out.end(), '\n') == 1 &&
                    out.find(state.module.where()) != std::string::npos)
                    std::cout << out;
                else
                    std::cout << "== " << state.module.where() << " ==\n" << out << '\n';
                break;
            case Format::Json: std::cout << out; break;
            case Format::Csv: printCsv(state.module, out); break;
            }
        }
        // Lines as each module finishes, so a script reading them need not wait for the rest.
        std::cout.flush();
        state.module.out.str({});
        state.outcomes.clear();
        state.outcomes.shrink_to_fit();
    }

    // Every row gets the module's host and port in front; the header once, with those columns.
    void printCsv(const Module& module, const std::string& out) {
        const std::string rowPrefix =
            csvField(module.target().host) + ',' + std::to_string(module.target().port) + ',';
        std::size_t at = 0;
        bool first = true;
        while (at < out.size()) {
            std::size_t end = out.find("\r\n", at);
            end = end == std::string::npos ? out.size() : end + 2;
            const std::string line = out.substr(at, end - at);
            if (first) {
                if (!csvHeaderShown_)
                    std::cout << "host,port," << line;
                csvHeaderShown_ = true;
            } else {
                std::cout << rowPrefix << line;
            }
            first = false;
            at = end;
        }
    }

    std::string elapsed() const {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s", seconds);
        return text;
    }

    void showProgress() {
        const std::string line = "korvelctl: " + std::to_string(done_) + "/" +
                                 std::to_string(modules_.size()) + " done, " +
                                 std::to_string(succeeded_) + " succeeded, " +
                                 std::to_string(failed_) + " failed, " + elapsed();
        std::cerr << '\r' << line
                  << std::string(progressWidth_ > line.size() ? progressWidth_ - line.size() : 0,
                                 ' ')
                  << std::flush;
        progressWidth_ = line.size();
    }

    // Blanks rather than an escape sequence, so that any console clears it.
    void clearProgress() {
        if (!progress_ || progressWidth_ == 0)
            return;
        std::cerr << '\r' << std::string(progressWidth_, ' ') << '\r' << std::flush;
        progressWidth_ = 0;
    }

    int summary(bool interrupted) {
        std::map<int, std::vector<std::string>> byCode;
        std::size_t unfinished = 0;
        for (const auto& state : modules_) {
            if (state->done)
                byCode[state->code].push_back(state->module.where());
            else
                ++unfinished;
        }
        std::string counts;
        for (std::size_t k = 0; k < std::size(kKinds); ++k) {
            const std::size_t n = byCode[kKinds[k].code].size();
            if (k < 5 || n > 0)
                counts += (counts.empty() ? "" : ", ") + std::to_string(n) + " " + kKinds[k].name;
        }
        if (interrupted)
            counts += ", " + std::to_string(unfinished) + " not finished";
        std::cerr << "korvelctl: " << (interrupted ? "interrupted; " : "") << modules_.size()
                  << " modules in " << elapsed() << ": " << counts << '\n';
        int worst = kSuccess;
        for (const Kind& kind : kKinds) {
            const auto& names = byCode[kind.code];
            if (kind.code == kSuccess || names.empty())
                continue;
            worst = std::max(worst, kind.code);
            std::cerr << "korvelctl: " << kind.name << ":";
            for (const std::string& name : names)
                std::cerr << ' ' << name;
            std::cerr << '\n';
        }
        if (outOfSockets_)
            std::cerr << "korvelctl: the system refused more sockets; lower --jobs or raise the "
                         "open-files limit (ulimit -n)\n";
        return interrupted ? kInterrupted : worst;
    }

    int scanSummary(bool interrupted) {
        std::size_t answered = 0, errors = 0, silent = 0, unfinished = 0;
        for (const auto& state : modules_) {
            if (!state->done)
                ++unfinished;
            else if (state->code == kSuccess)
                ++answered;
            else if (state->code == kErrorAnswer)
                ++errors;
            else
                ++silent;
        }
        std::cerr << "korvelctl: " << (interrupted ? "interrupted; " : "") << "scanned "
                  << modules_.size() << " addresses in " << elapsed() << ": " << answered
                  << " modules answered, " << silent << " silent or refusing";
        if (errors)
            std::cerr << ", " << errors << " answered with an error";
        if (interrupted)
            std::cerr << ", " << unfinished << " not finished";
        std::cerr << '\n';
        return interrupted ? kInterrupted : kSuccess;
    }

    const Plan& plan_;
    const FleetOptions& options_;
    const bool single_;
    link::Engine engine_;
    std::vector<std::unique_ptr<State>> modules_;
    std::chrono::steady_clock::time_point started_;
    std::size_t done_ = 0, succeeded_ = 0, failed_ = 0;
    bool progress_ = false;
    std::size_t progressWidth_ = 0;
    bool csvHeaderShown_ = false;
    bool outOfSockets_ = false;
};

} // namespace

Result Module::result() const {
    Result result;
    result.host = target_.host;
    result.port = target_.port;
    return result;
}

int Module::fail(const std::string& error, const std::string& reason, int code, Result result) {
    err << "korvelctl: " << where() << ": " << reason << '\n';
    if (format_ == Format::Json) {
        result.host = target_.host;
        result.port = target_.port;
        result.ok = false;
        result.error = error;
        result.reason = reason;
        print(out, format_, result);
    }
    return code;
}

int Module::failed(const client::Outcome& outcome, const std::string& doing) {
    switch (outcome.kind) {
    case client::OutcomeKind::NoConnection:
        return fail("no-connection",
                    doing +
                        ": no connection (refused, unreachable, unknown host or no answer to the "
                        "connect within " +
                        std::to_string(connectTimeoutMs_) + " ms)",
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

int Module::failedCheck(const client::Outcome& outcome, const std::string& doing) {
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
                    doing + ": the answer carries the wrong function code" + answer, kErrorAnswer);
    case AnswerFault::Incomplete:
        return fail("incomplete-answer", doing + ": the answer is incomplete" + answer,
                    kErrorAnswer);
    case AnswerFault::None: break;
    }
    return kErrorAnswer;
}

int runFleet(const std::vector<client::Target>& targets, const Plan& plan,
             const FleetOptions& options, const std::function<void()>& afterAll) {
    Run run(targets, plan, options);
    return run.run(afterAll);
}

} // namespace korvel::cli
