/*
 * Keeps one line of jobs per host and port and feeds them to one session, a single command at a
 * time for each line. A job goes from submit() into its line, next() picks it, start() sends its
 * current command, and stepped() takes the outcome and either starts the following command or
 * calls finish(), which frees the line, reports and calls next() again. Deadlines share one sorted
 * map and one timer; an expired or cancelled job in flight has its exchange abandoned, so its end
 * still comes through stepped(). Nothing is locked, because one thread, the context's, makes the
 * calls.
 */
#include "scheduler.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace korvel::client {

using Clock = std::chrono::steady_clock;

struct Scheduler::Impl {
    struct Job {
        JobId id = 0;
        Target target;
        std::vector<Command> commands;
        std::vector<Outcome> outcomes;
        Done done;
        JobOptions options;
        Clock::time_point submitted;
        // Replaced at each start(), so that cancel() and timerFired() abandon the command now in
        // flight and not an earlier one.
        std::uint64_t exchange = 0; // the session's number of the command in flight
        bool running = false;
        bool sent = false; // the current command's frame went out
        bool expired = false;
        bool cancelled = false;
    };
    using JobPtr = std::shared_ptr<Job>;
    using Key = std::pair<std::string, int>;

    // One module's jobs, at most one of them running. A line stays in the map only while it holds
    // something: next() erases an empty one.
    struct Line {
        std::deque<JobPtr> requests;
        std::deque<JobPtr> background;
        JobPtr running;
        bool empty() const { return !running && requests.empty() && background.empty(); }
    };

    // Members are initialised in the order they are declared, so `io` and `timer` take their
    // reference from the pointer before `session`, the last, moves it away.
    Impl(std::shared_ptr<asio::io_context> context, const Limits& limits, std::size_t queueLength)
        : io(*context), timer(*context), queueLength(queueLength),
          session(std::move(context), limits) {}

    static Key keyOf(const Target& target) { return {target.host, target.port}; }

    void next(const Key& key);
    void start(const JobPtr& job);
    void stepped(const JobPtr& job, Outcome outcome);
    void finish(const JobPtr& job, JobStatus status);
    bool unqueue(const JobPtr& job);
    void armDeadline(const JobPtr& job);
    void disarmDeadline(const JobPtr& job);
    void setTimer();
    void timerFired();

    asio::io_context& io;
    asio::steady_timer timer;
    Clock::time_point timerAt = Clock::time_point::max();
    std::size_t queueLength;
    std::map<Key, Line> lines;
    // Each job not yet completed, whether it waits, runs or was posted to end on a later turn.
    // Erasing a job here is what marks it as over for cancel() and the timer.
    std::unordered_map<JobId, JobPtr> jobs;
    // A multimap, since several jobs may be due at the same instant.
    std::multimap<Clock::time_point, JobId> deadlines;
    JobId nextId = 1;
    // `stopping` still reports each job, as Abandoned; `dropping`, set by the destructor, keeps
    // completions from being called at all.
    bool stopping = false;
    bool dropping = false;
    // Handlers still queued on the context when the scheduler goes hold only this, weakly.
    std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);
    // Last, so that it goes first: what its end still completes sees the rest intact.
    Session session;
};

void Scheduler::Impl::next(const Key& key) {
    const auto found = lines.find(key);
    if (found == lines.end())
        return;
    Line& line = found->second;
    if (line.running)
        return;
    if (line.empty()) {
        lines.erase(found);
        return;
    }
    // A poll that has waited past its patience goes first: a module busy with requests all the
    // time still gets its polls within a bound.
    JobPtr job;
    // Only the oldest poll is looked at, against its own patience. With a patience of 1 s, a poll
    // submitted at 0 s that has seen nothing but requests go ahead is taken when a job ends at 1.2
    // s, though requests still wait; at 0.8 s a request would have gone first.
    if (!line.background.empty() &&
        (line.requests.empty() ||
         Clock::now() - line.background.front()->submitted >=
             line.background.front()->options.patience)) {
        job = std::move(line.background.front());
        line.background.pop_front();
    } else {
        job = std::move(line.requests.front());
        line.requests.pop_front();
    }
    line.running = job;
    job->running = true;
    start(job);
}

void Scheduler::Impl::start(const JobPtr& job) {
    // Each finished command left one outcome, so their number is the index of the command to send:
    // after two outcomes, commands[2]. The caller must know that one is left.
    const std::size_t step = job->outcomes.size();
    // Cleared for each command, so the result tells whether the last command's frame went out, not
    // an earlier one's.
    job->sent = false;
    job->exchange = session.submit(
        job->commands[step], job->target,
        [this, job](Outcome outcome) {
            if (!dropping)
                stepped(job, std::move(outcome));
        },
        [job] { job->sent = true; });
}

// Decides what follows one command. The order of the tests matters: expiry comes before cancel and
// stop, and both come before the ordinary end. If a deadline passes during command 2 of 3 and its
// answer still arrives, the job is Expired because command 3 will not run; had it been command 2
// of 2, the job would be Done.
void Scheduler::Impl::stepped(const JobPtr& job, Outcome outcome) {
    const bool failed = !outcome.ok();
    const bool more = !failed && job->outcomes.size() + 1 < job->commands.size();
    job->outcomes.push_back(std::move(outcome));
    // An answer that won the race with its deadline's abandonment is still the answer.
    if (job->expired && (more || job->outcomes.back().kind == OutcomeKind::Abandoned))
        return finish(job, JobStatus::Expired);
    if (job->cancelled || stopping)
        return finish(job, JobStatus::Abandoned);
    if (failed || job->outcomes.size() == job->commands.size())
        return finish(job, JobStatus::Done);
    start(job);
}

// The common end of a job, waiting or in flight. The job leaves the maps and its line before
// `done` runs, so that `done` may submit to the same module or cancel this id without meeting a
// job that is already over.
void Scheduler::Impl::finish(const JobPtr& job, JobStatus status) {
    disarmDeadline(job);
    jobs.erase(job->id);
    const Key key = keyOf(job->target);
    if (job->running) {
        job->running = false;
        const auto line = lines.find(key);
        if (line != lines.end() && line->second.running == job)
            line->second.running.reset();
    }
    const Done done = std::move(job->done);
    if (done)
        done(JobResult{status, std::move(job->outcomes), job->sent});
    // Last, after `done`: if that already started a job on this line, next() sees it running and
    // returns.
    next(key);
}

// Takes a waiting job out of its line; false when it is not waiting.
bool Scheduler::Impl::unqueue(const JobPtr& job) {
    const auto line = lines.find(keyOf(job->target));
    if (line == lines.end())
        return false;
    for (auto* queue : {&line->second.requests, &line->second.background}) {
        for (auto at = queue->begin(); at != queue->end(); ++at) {
            if (*at == job) {
                queue->erase(at);
                return true;
            }
        }
    }
    return false;
}

void Scheduler::Impl::armDeadline(const JobPtr& job) {
    if (!job->options.deadline)
        return;
    deadlines.emplace(*job->options.deadline, job->id);
    setTimer();
}

void Scheduler::Impl::disarmDeadline(const JobPtr& job) {
    if (!job->options.deadline)
        return;
    // Jobs due at the same instant share a key, so the id picks out this job's entry. The timer is
    // left as it is: a wake that finds nothing due only sets itself again.
    auto [from, to] = deadlines.equal_range(*job->options.deadline);
    for (; from != to; ++from) {
        if (from->second == job->id) {
            deadlines.erase(from);
            return;
        }
    }
}

// One timer for every deadline, set for the earliest.
void Scheduler::Impl::setTimer() {
    if (deadlines.empty())
        return;
    const Clock::time_point earliest = deadlines.begin()->first;
    if (timerAt <= earliest)
        return; // it wakes first, and then sets itself for this one
    timerAt = earliest;
    // Moving the expiry ends an earlier wait with an error, which the handler ignores. With the
    // timer set for second 5, a deadline at 3 moves it forward, while one at 9 leaves it alone.
    timer.expires_at(earliest);
    timer.async_wait([alive = std::weak_ptr<Impl*>(self)](const asio::error_code& error) {
        const auto impl = alive.lock();
        if (!error && impl && !(*impl)->dropping)
            (*impl)->timerFired();
    });
}

void Scheduler::Impl::timerFired() {
    // No wait is outstanding now; without this, setTimer() would take the past time for an earlier
    // wake and never arm the timer again.
    timerAt = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    // The first entry is looked up afresh on each pass, because finish() runs a caller's `done`,
    // which may add or remove deadlines.
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
        const JobId id = deadlines.begin()->second;
        deadlines.erase(deadlines.begin());
        const auto found = jobs.find(id);
        if (found == jobs.end())
            continue;
        const JobPtr job = found->second;
        job->options.deadline.reset(); // its entry is gone
        if (job->running) {
            // Its completion comes through the session, as Abandoned, and ends the job.
            job->expired = true;
            session.abandon(job->exchange);
        } else if (unqueue(job)) {
            // A job still waiting has no exchange to report its end, so its outcome is made here;
            // `sent` stays false, which shows that nothing went out.
            Outcome outcome;
            outcome.kind = OutcomeKind::Abandoned;
            job->outcomes.push_back(std::move(outcome));
            finish(job, JobStatus::Expired);
        }
    }
    setTimer();
}

Scheduler::Scheduler(std::shared_ptr<asio::io_context> context, const Limits& limits,
                     std::size_t queueLength)
    : impl_(std::make_unique<Impl>(std::move(context), limits, queueLength)) {}

Scheduler::~Scheduler() {
    // Set before the members go: the session's end completes what is in flight, and those
    // completions must find this flag and leave the jobs alone.
    impl_->dropping = true;
    impl_->timer.cancel();
}

Scheduler::JobId Scheduler::submit(const Target& target, Command command, Done done,
                                   JobOptions options) {
    std::vector<Command> commands;
    commands.push_back(std::move(command));
    return submit(target, std::move(commands), std::move(done), options);
}

Scheduler::JobId Scheduler::submit(const Target& target, std::vector<Command> commands, Done done,
                                   JobOptions options) {
    Impl& impl = *impl_;
    // Creates the line if there is none, so each early return below has to erase it when it is
    // still empty. The reference holds while other lines come and go, as map elements do not move.
    Impl::Line& line = impl.lines[Impl::keyOf(target)];
    // Only waiting requests count, neither the running job nor the polls. With a length of 64, a
    // module with one job running takes 64 more requests and refuses the next. Background jobs are
    // never refused.
    if (options.priority == Priority::Request && line.running &&
        line.requests.size() >= impl.queueLength) {
        if (line.empty())
            impl.lines.erase(Impl::keyOf(target));
        done(JobResult{JobStatus::Busy, {}});
        return 0;
    }
    auto job = std::make_shared<Impl::Job>();
    job->id = impl.nextId++;
    job->target = target;
    job->commands = std::move(commands);
    job->done = std::move(done);
    job->options = options;
    job->submitted = Clock::now();
    impl.jobs.emplace(job->id, job);
    if (impl.stopping || job->commands.empty()) {
        // Ended on the context's next turn, as promised, not inside submit().
        asio::post(impl.io, [alive = std::weak_ptr<Impl*>(impl.self), job] {
            const auto locked = alive.lock();
            if (!locked)
                return;
            Impl& impl = **locked;
            // A cancel() in the meantime has erased the id, and then `done` must not be called.
            if (impl.dropping || impl.jobs.erase(job->id) == 0)
                return;
            if (impl.stopping) {
                Outcome outcome;
                outcome.kind = OutcomeKind::Abandoned;
                job->outcomes.push_back(std::move(outcome));
            }
            const Done done = std::move(job->done);
            done(JobResult{impl.stopping ? JobStatus::Abandoned : JobStatus::Done, {}});
        });
        if (line.empty())
            impl.lines.erase(Impl::keyOf(target));
        return job->id;
    }
    (options.priority == Priority::Request ? line.requests : line.background).push_back(job);
    // Before next(), which may start the job at once, so that the deadline covers the time in
    // flight as well as the wait.
    impl.armDeadline(job);
    const JobId id = job->id;
    impl.next(Impl::keyOf(target));
    return id;
}

bool Scheduler::cancel(JobId id) {
    Impl& impl = *impl_;
    const auto found = impl.jobs.find(id);
    if (found == impl.jobs.end())
        return false;
    const Impl::JobPtr job = found->second;
    if (job->running) {
        if (!job->cancelled) {
            job->cancelled = true;
            impl.session.abandon(job->exchange);
        }
        return true;
    }
    // Finds nothing for a job that submit() posted to end later; erasing its id below is what
    // silences that one.
    impl.unqueue(job);
    impl.disarmDeadline(job);
    impl.jobs.erase(found);
    impl.next(Impl::keyOf(job->target));
    return false;
}

std::size_t Scheduler::queued(const Target& target) const {
    const auto found = impl_->lines.find(Impl::keyOf(target));
    if (found == impl_->lines.end())
        return 0;
    const Impl::Line& line = found->second;
    return line.requests.size() + line.background.size() + (line.running ? 1 : 0);
}

void Scheduler::setObserver(Observer* observer) {
    impl_->session.setObserver(observer);
}

void Scheduler::stop() {
    Impl& impl = *impl_;
    // Set first: a `done` called from here that submits again has its job posted to end as
    // Abandoned instead of queued.
    impl.stopping = true;
    // The waiting jobs leave their lines first, so that the end of a job in flight starts none.
    std::vector<Impl::JobPtr> waiting;
    for (auto& [key, line] : impl.lines) {
        for (auto* queue : {&line.requests, &line.background})
            for (Impl::JobPtr& job : *queue)
                waiting.push_back(std::move(job));
        line.requests.clear();
        line.background.clear();
    }
    impl.session.stop();
    // What was in flight completes as Abandoned now.
    impl.session.poll();
    for (const Impl::JobPtr& job : waiting) {
        Outcome outcome;
        outcome.kind = OutcomeKind::Abandoned;
        job->outcomes.push_back(std::move(outcome));
        impl.finish(job, JobStatus::Abandoned);
    }
}

} // namespace korvel::client
