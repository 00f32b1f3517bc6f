// The one session every exchange of the gateway runs on, on a thread of its own, with a queue
// per module: a small device takes one connection at a time, so a module has at most one
// exchange in flight and the rest wait their turn in order, while different modules run at
// once. Modbus requests and the bridge's polls and commands share the queues.
#pragma once

#include "log.h"
#include "session.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace korvel::gateway {

// Requests that may wait behind a module's exchange in flight before more are refused as busy.
inline constexpr std::size_t kDefaultQueueLength = 8;

class Runner {
public:
    struct Result {
        bool busy = false; // refused: the module's queue was full (or it was not idle)
        client::Outcome outcome;
    };
    using Done = std::function<void(Result)>;

    enum class When {
        Queued, // behind whatever the module has, up to the queue's length
        Idle,   // only when the module has nothing in flight or waiting (a poll)
    };

    Runner(const client::Limits& limits, std::size_t queueLength, const Log& log);
    // Abandons what is still in flight; no completion is called once it has returned.
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // From any thread. `done` is called on the runner's thread.
    void submit(const client::Target& target, client::Command command, Done done,
                When when = When::Queued);

    // Waits until everything submitted has completed or `bound` has passed, then abandons the
    // rest and ends the thread. Returns whether everything completed.
    bool finish(std::chrono::milliseconds bound);

private:
    struct Job {
        client::Command command;
        Done done;
    };
    struct Line {
        bool busy = false;
        std::deque<Job> waiting;
    };
    void enqueue(const client::Target& target, Job job, When when);
    void next(const client::Target& target);
    void keepAlive();
    void completed();

    client::Session session_;
    std::size_t queueLength_;
    std::map<std::pair<std::string, int>, Line> lines_; // the runner's thread only
    std::atomic<std::size_t> outstanding_{0};
    std::mutex mutex_;
    std::condition_variable drained_;
    std::unique_ptr<client::Observer> observer_;
    std::thread thread_;
};

} // namespace korvel::gateway
