/*
 * Drives one plan over a list of targets through a single client session and turns the results
 * into reports, stderr messages and an exit code. A module moves on when the completion of its
 * last command arrives: success submits the next step, while a failure or the end of the plan
 * makes its report, frees its slot and takes up the next target. One Run object holds the counters
 * that feed both the progress line and the summary. When standard output fails the session is
 * stopped, and targets not yet begun are still reported as abandoned.
 */
#include "fleet.h"

#include "protocol.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>

#ifdef _WIN32
#include <io.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace korvel::cli {
namespace {

using namespace std::chrono_literals;

bool stderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

constexpr auto kProgressInterval = 200ms;

// Descriptors a run needs besides its connections: the session's event loop and signal pipe,
// a host name lookup or two, and some slack for the system's own.
constexpr std::size_t kReservedDescriptors = 6;

std::size_t openDescriptors() {
#ifdef __linux__
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
        // With only the three standard streams open, the listing has four names that do not start
        // with a dot, and 3 is returned.
        return count - 1; // the directory's own
    }
#endif
    // The standard streams alone, assumed where the descriptors cannot be listed.
    return 3;
}

// The counts every summary shows, even at 0.
bool alwaysCounted(Kind kind) {
    // Other kinds show up in the summary line only once they have been counted, or, for abandoned
    // modules, after an interruption.
    return kind == Kind::Ok || kind == Kind::NoConnection || kind == Kind::NothingReceived ||
           kind == Kind::ErrorAnswer || kind == Kind::VerifyMismatch;
}

// Holds targets, plan, options and output by reference, and its callbacks capture this, so all of
// them must outlive the session's loop; runFleet sees to that by keeping the Run on its stack
// until run() returns.
class Run : public client::Observer {
public:
    // A scan is never single, even of one address, so it gets the scan summary. With jobs at 0,
    // fill() would take up nothing, hence the floor of 1.
    Run(const std::vector<client::Target>& targets, const Plan& plan, const FleetOptions& options,
        Output& out)
        : targets_(targets), plan_(plan), options_(options), out_(out),
          single_(targets.size() == 1 && !options.scan), jobs_(std::max<std::size_t>(options.jobs, 1)),
          session_(options.limits, jobs_),
          formatter_(makeFormatter(options.format, out, !single_)) {}

    int run() {
        started_ = std::chrono::steady_clock::now();
        progress_ = !single_ && stderrIsTerminal();
        if (progress_)
            session_.onTick(kProgressInterval, [this] { showProgress(); });
        if (options_.verbose)
            session_.setObserver(this);
        session_.stopOnSignals();
        session_.onIdle([this] { flush(); });
        formatter_->start(options_.scan);
        // Takes up the first modules, at most jobs_ at a time; the later ones are taken up by
        // end() as slots come free.
        fill();
        session_.run();
        const int signal = session_.stopSignal();
        // Modules never begun: each is told apart, as the ones the stop closed were.
        for (; next_ < targets_.size(); ++next_) {
            Report report;
            report.target = targets_[next_];
            report.index = next_;
            report.kind = Kind::Abandoned;
            report.reason = (plan_.steps.empty() ? std::string("dry run") : plan_.steps[0].doing) +
                            ": abandoned before anything was sent";
            finished(report);
        }
        clearProgress();
        formatter_->finish();
        // finish() may still write, so the flush comes after it, and only then does out_.failed()
        // speak for the whole output.
        out_.flush();
        int code = single_ ? exitCode(singleKind_) : options_.scan ? scanSummary(signal != 0)
                                                                   : summary(signal != 0);
        // The signal replaces whatever the modules gave: SIGINT, number 2, ends the run with 130.
        if (signal != 0)
            return 128 + signal;
        if (out_.failed()) {
            std::cerr << "korvelctl: cannot write the output (" << std::strerror(out_.error())
                      << "); what the modules answered is lost\n";
            code = std::max(code, kExitOutputFailed);
        }
        return code;
    }

    // The progress line is wiped first, or the dump would be written over its remains.
    void sending(const client::Target& target, Bytes frame) override {
        clearProgress();
        std::cerr << prefix(target) << "Send: " << hexDump(frame) << '\n';
    }
    void received(const client::Target& target, Bytes answer) override {
        clearProgress();
        std::cerr << prefix(target) << "Receive: " << hexDump(answer) << "\n\n";
    }

private:
    // One module's way through the plan. outcomes holds one successful outcome per finished step,
    // so its size equals step; the pending completion's shared pointer keeps the module alive
    // between steps.
    struct Module {
        std::size_t index;
        std::size_t step = 0;
        std::vector<client::Outcome> outcomes;
    };

    // Takes up modules while there is room; one that needs no exchange ends inside.
    void fill() {
        // With an empty plan, advance() ends the module at once and end() calls back in here.
        // Returning leaves the freed slot to the loop already running, where otherwise each such
        // module would nest the calls deeper.
        if (filling_)
            return;
        filling_ = true;
        while (!session_.stopped() && active_ < jobs_ && next_ < targets_.size()) {
            // Counted before advance(), because end() may take it off again inside that call and
            // active_ is unsigned.
            ++active_;
            advance(std::make_shared<Module>(Module{next_++, 0, {}}));
        }
        filling_ = false;
    }

    void advance(const std::shared_ptr<Module>& module) {
        const client::Target& target = targets_[module->index];
        // True at once for a plan without steps: finish then gets no outcomes and nothing is
        // submitted.
        if (module->step == plan_.steps.size()) {
            Report report = plan_.finish(target, module->outcomes);
            report.target = target;
            report.index = module->index;
            end(report);
            return;
        }
        // The lambda owns a share of the module, which is what keeps it alive until the answer,
        // the failure or the stop.
        session_.submit(plan_.steps[module->step].command, target,
                        [this, module](client::Outcome outcome) { completed(module, outcome); });
    }

    void completed(const std::shared_ptr<Module>& module, client::Outcome& outcome) {
        if (outcome.ok()) {
            // Stored before step moves on, so that finish finds the outcomes in the order of the
            // plan's steps.
            module->outcomes.push_back(std::move(outcome));
            ++module->step;
            advance(module);
            return;
        }
        if (outcome.kind == client::OutcomeKind::OutOfSockets)
            outOfSockets_ = true;
        // The text of the failed step opens the reason. The steps after it are not submitted, and
        // outcomes gathered so far do not reach finish.
        Report report = failure(targets_[module->index], outcome,
                                plan_.steps[module->step].doing, options_.limits);
        report.index = module->index;
        end(report);
    }

    // Only for modules that fill() took up. The slot is given back before fill() looks for room;
    // modules never begun hold no slot and go straight to finished().
    void end(const Report& report) {
        --active_;
        finished(report);
        fill();
    }

    // Counts come first, since the summaries and the progress line are built from them even when
    // nothing is printed for this module.
    void finished(const Report& report) {
        ++done_;
        ++counts_[report.kind];
        if (report.kind != Kind::Ok && report.kind != Kind::Abandoned && !options_.scan)
            names_[report.kind].push_back(report.where());
        if (single_)
            singleKind_ = report.kind;
        // Once stdout has failed, what is left ends quietly: nobody reads its lines.
        if (stdoutLost_ && report.kind == Kind::Abandoned)
            return;
        clearProgress();
        if (!report.ok() && !options_.scan)
            std::cerr << "korvelctl: " << report.where() << ": " << report.reason << '\n';
        // A scan passes on only the modules that answered; the others survive as numbers in its
        // summary.
        if (!options_.scan || report.kind == Kind::Ok)
            formatter_->report(report);
        // A single module's output goes out at once. With several, it gathers until the session is
        // idle, and only a failure that the output already knows of is acted on here.
        if (single_)
            flush();
        else if (out_.failed())
            stdoutGone();
    }

    // What has gathered goes out before the run waits, so a script reading the lines need not
    // wait for the rest of the fleet.
    void flush() {
        // A flush that returns false does not stop the run by itself; the output must also say
        // that it has failed.
        if (!out_.flush() && out_.failed())
            stdoutGone();
    }

    void stdoutGone() {
        if (stdoutLost_)
            return;
        // Set before the stop, so that reports of modules abandoned because of it find the flag
        // and stay quiet. The flag also keeps the session from being stopped twice.
        stdoutLost_ = true;
        session_.stop();
    }

    std::string prefix(const client::Target& target) const {
        return single_ ? std::string() : target.host + ":" + std::to_string(target.port) + ": ";
    }

    std::size_t countOf(Kind kind) const {
        // Looked up with find, so that asking for a kind nobody had adds no entry to the map.
        const auto found = counts_.find(kind);
        return found == counts_.end() ? 0 : found->second;
    }

    std::string elapsed() const {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s", seconds);
        return text;
    }

    void showProgress() {
        const std::size_t succeeded = countOf(Kind::Ok);
        const std::string line = "korvelctl: " + std::to_string(done_) + "/" +
                                 std::to_string(targets_.size()) + " done, " +
                                 std::to_string(succeeded) + " succeeded, " +
                                 std::to_string(done_ - succeeded) + " failed, " + elapsed();
        // The line is redrawn in place, and a shorter one is padded to cover the old: after 60
        // columns, a line of 57 gets 3 blanks.
        std::cerr << '\r' << line
                  << std::string(progressWidth_ > line.size() ? progressWidth_ - line.size() : 0,
                                 ' ')
                  << std::flush;
        progressWidth_ = line.size();
    }

    // Blanks rather than an escape sequence, so that any console clears it.
    void clearProgress() {
        // A width of 0 means no line is showing, so repeated calls write nothing.
        if (!progress_ || progressWidth_ == 0)
            return;
        std::cerr << '\r' << std::string(progressWidth_, ' ') << '\r' << std::flush;
        progressWidth_ = 0;
    }

    // Builds the line and the exit code in one pass over kinds(), which also sets the order of the
    // counts.
    int summary(bool interrupted) {
        std::string line;
        int worst = kExitSuccess;
        for (const KindInfo& kind : kinds()) {
            const std::size_t n = countOf(kind.kind);
            // Abandoned modules do not raise the code; run() adds what the stop itself means, be
            // it a signal or a lost output.
            if (n > 0 && kind.kind != Kind::Abandoned)
                worst = std::max(worst, kind.exitCode);
            if (alwaysCounted(kind.kind) || n > 0 ||
                (interrupted && kind.kind == Kind::Abandoned))
                line += (line.empty() ? "" : ", ") + std::to_string(n) + " " + kind.summary;
        }
        std::cerr << "korvelctl: " << (interrupted ? "interrupted; " : "")
                  << count(targets_.size(), "module", "modules") << " in " << elapsed() << ": "
                  << line << '\n';
        // A second pass lists the modules by kind, each kind's in the order they ended. Successful
        // and abandoned ones were never put in names_.
        for (const KindInfo& kind : kinds()) {
            const auto found = names_.find(kind.kind);
            if (found == names_.end())
                continue;
            std::string names;
            for (const std::string& name : found->second)
                names += ' ' + name;
            std::cerr << "korvelctl: " << kind.summary << ":" << names << '\n';
        }
        if (outOfSockets_)
            std::cerr << "korvelctl: the system refused more sockets; lower --jobs or raise the "
                         "open-files limit (ulimit -n)\n";
        return worst;
    }

    int scanSummary(bool interrupted) {
        const std::size_t answered = countOf(Kind::Ok);
        const std::size_t errors = countOf(Kind::ErrorAnswer) + countOf(Kind::WrongFunction) +
                                   countOf(Kind::IncompleteAnswer);
        const std::size_t unfinished = countOf(Kind::Abandoned);
        // What is left over once the other groups are taken away: of 254 done, with 10 answers, 2
        // errors and none abandoned, 242 were silent. Each module is counted under one kind and in
        // done_, so the subtraction cannot go below 0.
        const std::size_t silent = done_ - answered - errors - unfinished;
        std::cerr << "korvelctl: " << (interrupted ? "interrupted; " : "") << "scanned "
                  << count(targets_.size(), "address", "addresses") << " in " << elapsed() << ": "
                  << count(answered, "module", "modules") << " answered, " << silent
                  << " silent or refusing";
        if (errors)
            std::cerr << ", " << errors << " answered with an error";
        if (interrupted)
            std::cerr << ", " << unfinished << " not finished";
        std::cerr << '\n';
        if (outOfSockets_)
            std::cerr << "korvelctl: the system refused more sockets; lower --jobs or raise the "
                         "open-files limit (ulimit -n)\n";
        // Silence is no failure in a scan, even if nothing answered; run() still overrides this
        // for a signal or a failed output.
        return kExitSuccess;
    }

    const std::vector<client::Target>& targets_;
    const Plan& plan_;
    const FleetOptions& options_;
    Output& out_;
    // single_ and jobs_ must stay declared before session_ and formatter_, which are built from
    // them: members are initialised in the order of declaration.
    const bool single_;
    const std::size_t jobs_;
    client::Session session_;
    std::unique_ptr<Formatter> formatter_;
    std::size_t next_ = 0, active_ = 0, done_ = 0;
    bool filling_ = false;
    std::map<Kind, std::size_t> counts_;
    std::map<Kind, std::vector<std::string>> names_;
    Kind singleKind_ = Kind::Abandoned;
    std::chrono::steady_clock::time_point started_;
    bool progress_ = false;
    std::size_t progressWidth_ = 0;
    bool outOfSockets_ = false;
    bool stdoutLost_ = false;
};

} // namespace

std::string count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

// With a limit of 256, 3 descriptors open and 6 reserved, 247 connections fit. Then 300 jobs for
// 1000 modules become 247, while for 100 modules they stay 300, as no more than 100 are ever open
// at once.
std::size_t fittingJobs(std::size_t jobs, std::size_t modules) {
    const std::size_t limit = client::raiseOpenFileLimit();
    if (limit == 0)
        return jobs; // no such limit here
    const std::size_t used = openDescriptors() + kReservedDescriptors;
    // Compared before subtracting, since the unsigned difference would wrap to a huge room.
    const std::size_t room = limit > used ? limit - used : 0;
    if (room >= std::min(jobs, modules))
        return jobs;
    if (room > 0)
        std::cerr << "korvelctl: the open-files limit (" << limit << ") leaves room for "
                  << count(room, "connection", "connections") << " at once; --jobs lowered from "
                  << jobs << " to " << room << '\n';
    // A room of 0 is returned without a message. The caller has to act on it, because Run would
    // turn 0 jobs into 1.
    return room;
}

Report failure(const client::Target& target, const client::Outcome& outcome,
               const std::string& doing, const client::Limits& limits) {
    Report report;
    report.target = target;
    // Fills in the report under construction and returns a copy, so that each case below is a
    // single return.
    auto set = [&](Kind kind, const std::string& reason) {
        report.kind = kind;
        report.reason = doing + ": " + reason;
        return report;
    };
    const std::string answer = " (answer: " + hexDump(outcome.received) + ")";
    switch (outcome.kind) {
    case client::OutcomeKind::NoConnection:
        return set(Kind::NoConnection,
                   "no connection (refused, unreachable, unknown host or no answer to the connect "
                   "within " +
                       std::to_string(limits.connect.count()) + " ms)");
    case client::OutcomeKind::OutOfSockets:
        return set(Kind::OutOfSockets,
                   "no connection: the system refused another socket (too many open files); lower "
                   "--jobs or raise the open-files limit (ulimit -n)");
    case client::OutcomeKind::NothingReceived:
        return set(Kind::NothingReceived, "the module sent nothing");
    // Shares its kind with a module that sent nothing, so the summary counts them together; only
    // the reason tells them apart.
    case client::OutcomeKind::IoError:
        return set(Kind::NothingReceived,
                   "the connection broke before an answer: " + outcome.error);
    case client::OutcomeKind::Abandoned: return set(Kind::Abandoned, "abandoned");
    case client::OutcomeKind::Refused:
        switch (outcome.check.fault) {
        case AnswerFault::DeviceError: {
            char code[8];
            // At least two hexadecimal digits, so code 2 reads "02".
            std::snprintf(code, sizeof code, "%02X", outcome.check.exceptionCode);
            return set(Kind::ErrorAnswer, std::string("the module answered with error code ") + code);
        }
        case AnswerFault::WrongFunction:
            return set(Kind::WrongFunction, "the answer carries the wrong function code" + answer);
        case AnswerFault::Incomplete:
            return set(Kind::IncompleteAnswer, "the answer is incomplete" + answer);
        // A wrong address, value or count is filed under the same kind as a wrong function code;
        // the reason says which it was.
        case AnswerFault::WrongAddress:
            return set(Kind::WrongFunction, "the answer echoes another address" + answer);
        case AnswerFault::WrongValue:
            return set(Kind::WrongFunction, "the answer echoes another value" + answer);
        case AnswerFault::WrongCount:
            return set(Kind::WrongFunction, "the answer echoes another count" + answer);
        case AnswerFault::None: break;
        }
        break;
    case client::OutcomeKind::Ok: break;
    }
    // Reached by an Ok outcome or a refusal that names no fault: only the target has been set. The
    // callers add the index themselves.
    return report;
}

int runFleet(const std::vector<client::Target>& targets, const Plan& plan,
             const FleetOptions& options, Output& out) {
    Run run(targets, plan, options, out);
    return run.run();
}

} // namespace korvel::cli
