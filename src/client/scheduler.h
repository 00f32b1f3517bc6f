// The way a front end that serves many requesters at once reaches its modules: a queue per module,
// so that a small device sees one exchange at a time while different modules run at once; a
// person's or a PLC's request before a background poll, with a poll that has waited past its
// patience taking its turn anyway, so that polls keep their period under any load; a deadline per
// job counted from its submission, queue wait included; and a cancel per job for a requester that
// has gone. A job is one or more commands run back to back on its module, nothing of another job
// between them; the first that fails ends it.
#pragma once

#include "session.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvel::client {

// Requests that may wait behind a module's job in flight before more are refused as busy. Each
// waits at most its own deadline, so the bound only keeps a flood from growing without end: a
// module answers in a millisecond, and a line of PLCs polling it must not meet "busy".
inline constexpr std::size_t kDefaultQueueLength = 64;

enum class Priority {
    Request,    // someone waits for it: goes first, refused as busy past the queue's length
    Background, // a poll: after the requests, until it has waited past its patience
};

struct JobOptions {
    Priority priority = Priority::Request;
    // A background job waiting this long goes before the requests.
    std::chrono::steady_clock::duration patience = std::chrono::seconds(1);
    // Its result is due by then: still waiting, it ends as Expired without being sent; in flight,
    // its exchange is abandoned and it ends as Expired.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

enum class JobStatus {
    Done,      // every command ran, or one failed: see the outcomes
    Busy,      // refused at once: the module's queue was full; nothing was sent
    Expired,   // its deadline came first; the last outcome says whether anything was sent
    Abandoned, // the scheduler was stopped, or the job cancelled while in flight
};

struct JobResult {
    JobStatus status = JobStatus::Done;
    // One per command that was started, in order; the last is the one that ended the job.
    std::vector<Outcome> outcomes;
    // The last command's frame went out: a write that failed after that may have been taken.
    bool sent = false;

    bool ok() const {
        return status == JobStatus::Done && !outcomes.empty() && outcomes.back().ok();
    }
};

class Scheduler {
public:
    using Done = std::function<void(JobResult)>;
    using JobId = std::uint64_t;

    // Runs on `context`, whose one thread alone calls the scheduler, beside the caller's own work.
    Scheduler(std::shared_ptr<asio::io_context> context, const Limits& limits,
              std::size_t queueLength = kDefaultQueueLength);
    // Drops what is still waiting or in flight; no completion is called once it has begun.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Queues `commands` for `target`. `done` is called once, from a later handler of the
    // context's thread; a job refused as busy is the exception: its `done` is called before
    // submit() returns, which then returns 0.
    JobId submit(const Target& target, std::vector<Command> commands, Done done,
                 JobOptions options = {});
    JobId submit(const Target& target, Command command, Done done, JobOptions options = {});

    // Job `id` is given up. Returns whether its result still comes: a job still waiting leaves
    // its queue and its `done` is never called (false); a job in flight has its exchange
    // abandoned and completes as Abandoned soon (true). A job that has completed, or an
    // unknown id, is left alone (false). Cancelling twice is cancelling once.
    bool cancel(JobId id);

    // Jobs waiting or in flight for `target`.
    std::size_t queued(const Target& target) const;

    // Sees every frame and answer; null for none. It must outlive the jobs it watches.
    void setObserver(Observer* observer);

    // Completes everything waiting or in flight as Abandoned, now; later submissions too.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace korvel::client
