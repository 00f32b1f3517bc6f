#include "run.h"

#include "messages.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <dirent.h>
#include <pthread.h>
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
        return count - 1; // the directory's own
    }
#endif
    return 3;
}

// The counts every summary shows, even at 0.
bool alwaysCounted(Kind kind) {
    return kind == Kind::Ok || kind == Kind::NoConnection || kind == Kind::NothingReceived ||
           kind == Kind::ErrorAnswer || kind == Kind::VerifyMismatch;
}

const char* kOutOfSocketsAdvice = "korvelctl: the system refused more sockets; lower --jobs or "
                                  "raise the open-files limit (ulimit -n)\n";

// A fleet's reports rendered and written off the exchanges' thread: rendering thousands of
// modules costs more than their exchanges, and with two cores both go on at once. A reader slow
// to take the output no longer holds the exchanges (and their time limits) up either. Reports
// wait here in the order they came, a few hundred bytes each, and are taken up a batch at a
// time, or whenever the exchanges wait: a wake-up and a write for each of thousands of small
// reports would cost more than rendering them.
class Renderer {
public:
    // `gone` is called on the renderer's thread once nobody takes the output any more.
    Renderer(Formatter& formatter, Output& out, std::function<void()> gone)
        : formatter_(formatter), out_(out), gone_(std::move(gone)),
          thread_([this] { work(); }) {}
    ~Renderer() { finish(); }
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    void push(Report report) {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(report));
        const bool full = queue_.size() == kBatch;
        lock.unlock();
        if (full)
            wake_.notify_one();
    }

    // The exchanges are about to wait: what has come goes out now, so that a script reading
    // the lines need not wait for the rest of the fleet.
    void idle() {
        std::unique_lock lock(mutex_);
        if (queue_.empty() && !unflushed_)
            return;
        flushDue_ = true;
        lock.unlock();
        wake_.notify_one();
    }

    // Every report rendered and written, as far as the reader takes them.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

    bool lost() const { return lost_; }

    // Enough waiting reports to keep the renderer busy; past them the fleet takes up no more
    // modules until it catches up, so that a reader slow to take the output costs no memory.
    bool full() {
        std::lock_guard lock(mutex_);
        return queue_.size() >= kBacklog;
    }

private:
    static constexpr std::size_t kBatch = 64;
    static constexpr std::size_t kBacklog = 1024;

    void work() {
#ifndef _WIN32
        // Ctrl+C is the exchanges' thread's to handle; it tells the output through abandon().
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock,
                       [this] { return closing_ || flushDue_ || queue_.size() >= kBatch; });
            const bool last = closing_ && queue_.empty();
            const bool flush = flushDue_ || closing_;
            flushDue_ = false;
            std::deque<Report> batch;
            batch.swap(queue_);
            lock.unlock();
            for (const Report& report : batch) {
                if (lost_)
                    break;
                formatter_.report(report);
                check();
            }
            bool unflushed = !batch.empty() || unflushed_;
            if (flush && !lost_) {
                out_.flush();
                check();
                unflushed = false;
            }
            lock.lock();
            unflushed_ = unflushed;
            if (last)
                return;
        }
    }

    void check() {
        if (!lost_ && (out_.failed() || out_.interrupted())) {
            lost_ = true;
            gone_();
        }
    }

    Formatter& formatter_;
    Output& out_;
    std::function<void()> gone_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Report> queue_;
    bool closing_ = false;
    bool flushDue_ = false;
    bool unflushed_ = false; // rendered and not yet written
    std::atomic<bool> lost_ = false;
    std::thread thread_; // last: it starts with everything above in place
};

class Run {
public:
    Run(std::span<const client::Target> targets, const client::Operation& operation, bool scan,
        const RunOptions& options, Output& out)
        : targets_(targets), operation_(operation), options_(options), out_(out), scan_(scan),
          single_(targets.size() == 1 && !scan), log_(!single_),
          fleet_(targets, operation, fleetOptions()),
          formatter_(makeFormatter(
              {options.format, scan ? Listing::Scan : Listing::Modules, !single_, options.bom},
              out)) {}

    Ending run() {
        started_ = std::chrono::steady_clock::now();
        progress_ = !single_ && stderrIsTerminal();
        if (progress_)
            fleet_.onTick(kProgressInterval, [this] { showProgress(); });
        log_.before = [this] { clearProgress(); };
        formatter_->start();
        // A write's reports stay on the exchanges' thread: each must say, in step with its
        // module, whether its line went out before the output was lost.
        if (!single_ && !operation_.writes) {
            renderer_.emplace(*formatter_, out_, [this] { fleet_.stop(); });
            fleet_.onIdle([this] { renderer_->idle(); });
            fleet_.holdWhile([this] { return renderer_->full(); });
        } else {
            fleet_.onIdle([this] { flush(); });
        }
        fleet_.onResult([this](client::ModuleResult result) { finished(std::move(result)); });
        fleet_.run();
        int signal = fleet_.stopSignal();
        if (renderer_) {
            if (signal != 0) {
                out_.abandon();
                renderer_->finish();
            } else {
                signal = drainUnlessInterrupted();
            }
            stdoutLost_ = renderer_->lost();
        }
        clearProgress();
        formatter_->finish();
        flush();
        const int code = single_ ? exitCode(singleKind_)
                         : scan_ ? scanSummary(signal != 0)
                                 : summary(signal != 0);
        return {code, signal};
    }

private:
    client::FleetOptions fleetOptions() {
        client::FleetOptions fleet;
        fleet.limits = options_.limits;
        fleet.jobs = options_.jobs;
        fleet.observer = options_.verbose ? &log_ : nullptr;
        fleet.stopOnSignals = true;
        return fleet;
    }

    // The last reports may still wait for their reader after the exchanges, and with them the
    // session's own handling of Ctrl+C, have ended.
    int drainUnlessInterrupted() {
        draining = &out_;
        const auto interrupt = std::signal(SIGINT, onSignalWhileDraining);
        const auto terminate = std::signal(SIGTERM, onSignalWhileDraining);
        renderer_->finish();
        std::signal(SIGINT, interrupt);
        std::signal(SIGTERM, terminate);
        draining = nullptr;
        return lateSignal.exchange(0);
    }

    static inline std::atomic<Output*> draining = nullptr;
    static inline std::atomic<int> lateSignal = 0;
    static void onSignalWhileDraining(int number) {
        lateSignal = number;
        if (Output* out = draining.load())
            out->abandon();
    }

    void finished(Report report) {
        ++done_;
        ++counts_[report.kind];
        if (report.kind == Kind::OutOfSockets)
            outOfSockets_ = true;
        // A scan names only the modules that answered with an error: silent addresses are what
        // a scan expects of most of a range, but an answer that fails is a module to look at.
        if (report.kind != Kind::Ok && report.kind != Kind::Abandoned &&
            (!scan_ || answeredWithAnError(report.kind)))
            names_[report.kind].push_back(where(report.target));
        if (single_)
            singleKind_ = report.kind;
        // Once stdout has gone, a read's modules cut short end quietly: nobody reads their
        // lines. A write's never do: each says on stderr what is on its module.
        const bool lost = stdoutLost_ || (renderer_ && renderer_->lost());
        if (lost && report.kind == Kind::Abandoned && !operation_.writes)
            return;
        clearProgress();
        if (!report.ok() && !scan_)
            std::cerr << "korvelctl: " << where(report.target) << ": " << report.reason << '\n';
        else if (stdoutLost_ && operation_.writes)
            std::cerr << "korvelctl: " << where(report.target) << ": " << doneLine() << '\n';
        if (scan_ && report.kind != Kind::Ok)
            return;
        if (renderer_) {
            renderer_->push(std::move(report));
            return;
        }
        if (operation_.writes && report.ok() && !stdoutLost_)
            unflushed_.push_back(where(report.target));
        formatter_->report(report);
        if (single_)
            flush();
        else if (out_.failed() || out_.interrupted())
            stdoutGone();
    }

    std::string doneLine() const {
        std::string steps;
        for (const client::Step& step : operation_.steps)
            steps += (steps.empty() ? "" : ", ") + step.doing;
        return steps + ": done; its report is lost with the output";
    }

    // What has gathered goes out before the run waits, so a script reading the lines need not
    // wait for the rest of the fleet.
    void flush() {
        if (out_.flush()) {
            unflushed_.clear();
            return;
        }
        if (out_.failed() || out_.interrupted())
            stdoutGone();
    }

    // Nobody takes the output any more. A read stops at once; a write lets the modules under way
    // finish, so that none is left with half a run of frames, and takes up no more. Modules
    // whose report went down with the output say on stderr what was done.
    void stdoutGone() {
        if (stdoutLost_)
            return;
        stdoutLost_ = true;
        if (!operation_.writes) {
            fleet_.stop();
            return;
        }
        fleet_.windDown();
        clearProgress();
        for (const std::string& module : unflushed_)
            std::cerr << "korvelctl: " << module << ": " << doneLine() << '\n';
        unflushed_.clear();
    }

    static bool answeredWithAnError(Kind kind) {
        return kind == Kind::ErrorAnswer || kind == Kind::WrongFunction ||
               kind == Kind::IncompleteAnswer;
    }

    std::size_t countOf(Kind kind) const {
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
        std::string line;
        int worst = kExitSuccess;
        for (const KindInfo& kind : kinds()) {
            const std::size_t n = countOf(kind.kind);
            if (n > 0 && kind.kind != Kind::Abandoned)
                worst = std::max(worst, kind.exitCode);
            if (alwaysCounted(kind.kind) || n > 0 || (interrupted && kind.kind == Kind::Abandoned))
                line += (line.empty() ? "" : ", ") + std::to_string(n) + " " + kind.summary;
        }
        std::cerr << "korvelctl: " << (interrupted ? "interrupted; " : "")
                  << count(targets_.size(), "module", "modules") << " in " << elapsed() << ": "
                  << line << '\n';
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
            std::cerr << kOutOfSocketsAdvice;
        // Modules cut short by a lost output count as its failure.
        if (stdoutLost_ && countOf(Kind::Abandoned) > 0)
            worst = std::max(worst, kExitOutputFailed);
        return worst;
    }

    int scanSummary(bool interrupted) {
        const std::size_t answered = countOf(Kind::Ok);
        std::size_t errors = 0;
        std::string named;
        for (const auto& [kind, names] : names_) {
            errors += names.size();
            for (const std::string& name : names)
                named += ' ' + name;
        }
        const std::size_t unfinished = countOf(Kind::Abandoned);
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
        if (errors)
            std::cerr << "korvelctl: answered with an error:" << named << '\n';
        if (outOfSockets_)
            std::cerr << kOutOfSocketsAdvice;
        return kExitSuccess;
    }

    std::span<const client::Target> targets_;
    const client::Operation& operation_;
    const RunOptions& options_;
    Output& out_;
    const bool scan_;
    const bool single_;
    FrameLog log_;
    client::Fleet fleet_;
    std::unique_ptr<Formatter> formatter_;
    std::optional<Renderer> renderer_;
    std::size_t done_ = 0;
    std::map<Kind, std::size_t> counts_;
    std::map<Kind, std::vector<std::string>> names_;
    std::vector<std::string> unflushed_; // written modules whose report is not yet out
    Kind singleKind_ = Kind::Abandoned;
    std::chrono::steady_clock::time_point started_;
    bool progress_ = false;
    std::size_t progressWidth_ = 0;
    bool outOfSockets_ = false;
    bool stdoutLost_ = false;
};

} // namespace

void FrameLog::sending(const client::Target& target, Bytes frame) {
    if (before)
        before();
    std::cerr << (several_ ? where(target) + ": " : std::string()) << messages::kSendPrefix
              << hexDump(frame) << '\n';
}

void FrameLog::received(const client::Target& target, Bytes answer) {
    if (before)
        before();
    std::cerr << (several_ ? where(target) + ": " : std::string()) << messages::kReceivePrefix
              << hexDump(answer) << "\n\n";
}

std::string count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

std::size_t fittingJobs(std::size_t jobs, std::size_t modules) {
    const std::size_t limit = client::raiseOpenFileLimit();
    if (limit == 0)
        return jobs; // no such limit here
    const std::size_t used = openDescriptors() + kReservedDescriptors;
    const std::size_t room = limit > used ? limit - used : 0;
    if (room >= std::min(jobs, modules))
        return jobs;
    if (room > 0)
        std::cerr << "korvelctl: the open-files limit (" << limit << ") leaves room for "
                  << count(room, "connection", "connections") << " at once; --jobs lowered from "
                  << jobs << " to " << room << '\n';
    return room;
}

Ending runOperation(std::span<const client::Target> targets, const client::Operation& operation,
                    bool scan, const RunOptions& options, Output& out) {
    Run run(targets, operation, scan, options, out);
    return run.run();
}

Ending runWatch(std::span<const client::Target> targets, const client::WatchOptions& options,
                const RunOptions& run, Output& out) {
    FrameLog log(true);
    client::WatchOptions watching = options;
    watching.fleet.limits = run.limits;
    watching.fleet.jobs = run.jobs;
    watching.fleet.observer = run.verbose ? &log : nullptr;
    watching.fleet.stopOnSignals = true;
    client::Watch watch(targets, watching);
    const auto formatter = makeFormatter({run.format, Listing::Watch, true, run.bom}, out);
    watch.onIdle([&] {
        if (!out.flush() && out.failed())
            watch.stop(); // nobody reads any more
    });
    watch.onResult([&](client::ModuleResult result) {
        if (std::holds_alternative<client::Outage>(result.content))
            std::cerr << "korvelctl: " << where(result.target) << ": " << result.reason << '\n';
        else if (std::holds_alternative<client::Back>(result.content))
            std::cerr << "korvelctl: " << where(result.target) << ": answers again\n";
        formatter->report(result);
        if (out.failed())
            watch.stop();
    });
    formatter->start();
    watch.run();
    out.flush();

    std::uint64_t changes = 0, failures = 0, skipped = 0;
    int worst = kExitSuccess;
    const auto totals = watch.totals();
    for (std::size_t index = 0; index < totals.size(); ++index) {
        const client::WatchTotals& module = totals[index];
        changes += module.changes;
        failures += module.failures;
        skipped += module.skipped;
        // A module still failing at the end is the run's failure, as its read would be.
        if (module.failing != Kind::Ok)
            worst = std::max(worst, exitCode(module.failing));
        std::cerr << "korvelctl: " << where(targets[index]) << ": "
                  << count(module.polls, "poll", "polls") << ", "
                  << count(module.changes, "change", "changes") << ", "
                  << count(module.failures, "failure", "failures");
        if (module.skipped)
            std::cerr << ", " << module.skipped << " skipped (still busy)";
        std::cerr << '\n';
    }
    std::cerr << "korvelctl: watched " << count(totals.size(), "module", "modules") << ": "
              << count(watch.turns(), "turn", "turns") << ", "
              << count(changes, "change", "changes") << ", "
              << count(failures, "failure", "failures") << ", " << skipped << " skipped\n";
    return {worst, watch.stopSignal()};
}

} // namespace korvel::cli
