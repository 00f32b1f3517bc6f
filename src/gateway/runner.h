// The one session every exchange of the gateway runs on, with a queue per module: a small
// device takes one connection at a time, so a module has at most one exchange in flight and the
// rest wait their turn in order, while different modules run at once. Modbus requests and the
// bridge's polls and commands share the queues. The session runs on the gateway's own io thread
// beside the server and the bridge: a request handed to another thread and its answer handed
// back cost two wake-ups, more than the module's own exchange on loopback.
#pragma once

#include "log.h"
#include "session.h"

#include <asio.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>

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

    // Runs on `io`, whose thread alone calls the runner.
    Runner(std::shared_ptr<asio::io_context> io, const client::Limits& limits,
           std::size_t queueLength, const Log& log);
    // Drops what is still in flight; no completion is called once it has begun.
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // `done` is called from a later handler of the io thread, or at once, before submit()
    // returns, when the request is refused as busy or fails before it could wait for anything.
    void submit(const client::Target& target, client::Command command, Done done,
                When when = When::Queued);

    // Completes everything in flight or waiting as Abandoned, now; later submissions too.
    void abandon();

private:
    struct Job {
        client::Command command;
        Done done;
    };
    struct Line {
        bool busy = false;
        std::deque<Job> waiting;
    };
    void next(const client::Target& target);

    std::unique_ptr<client::Observer> observer_;
    std::size_t queueLength_;
    std::map<std::pair<std::string, int>, Line> lines_;
    bool dropping_ = false;
    // Last, so that it goes first: what it still holds sees the rest of the runner intact.
    client::Session session_;
};

} // namespace korvel::gateway
