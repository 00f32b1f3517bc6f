// The one way a front end talks to modules: typed commands go in with a target and a completion,
// typed outcomes come out. A session runs any number of commands at once on one thread; a single
// command is the case of one. The window, korvelctl and fleets all run on it.
#pragma once

#include "client.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace korvel::client {

// Time limits: connect, answer, and the rest of a read answer (collected whole) once its first
// bytes are in.
using Limits = link::Timings;
inline constexpr Limits kDeviceLimits = link::kDeviceTimings;

// Commands in flight at once unless the caller asks for another number.
inline constexpr std::size_t kDefaultConcurrency = link::kDefaultConcurrency;

class Session {
public:
    using Completion = std::function<void(Outcome)>;

    explicit Session(Limits limits = kDeviceLimits,
                     std::size_t concurrency = kDefaultConcurrency);
    // A session on a context the caller runs with work of its own (a server's), so that a
    // command goes out and its completion comes back without crossing threads: submit() and
    // the rest are called from that context's thread, and stop() then poll() completes what is
    // in flight as Abandoned at once; run() is not used. See link::Engine's like constructor.
    Session(std::shared_ptr<asio::io_context> context, Limits limits = kDeviceLimits,
            std::size_t concurrency = kDefaultConcurrency);
    // Completes whatever has not completed as Abandoned (its connection closed, nothing more
    // sent); no completion is called once it has returned.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Call from the thread that runs the session (a completion, say), or before it runs. At most
    // `concurrency` commands are in flight; the rest wait their turn in the order submitted.
    void submit(Command command, Target target, Completion done);
    // The same; `sent` is called once the connection is made and the frame goes out, so that a
    // caller can tell a frame that may have reached the module from one that never left.
    // `limits`, when given, are this command's in place of the session's. Returns the
    // command's number for abandon().
    std::uint64_t submit(Command command, Target target, Completion done,
                         std::function<void()> sent, std::optional<Limits> limits = std::nullopt);

    // Sees every frame once its connection is made and every answer that arrived, on the
    // running thread. Null for none; it must outlive the commands it watches.
    void setObserver(Observer* observer);

    // How write answers are judged from now on; WriteCheck::Echo unless set.
    void setWriteCheck(WriteCheck check);

    // Until every submitted command has completed, or stop().
    void run();
    // What is ready now, without waiting, for a caller whose own event loop calls it again;
    // returns how many steps ran.
    std::size_t poll();

    // Safe from any thread: commands in flight and waiting complete as Abandoned, as do those
    // submitted afterwards.
    void stop();
    // Safe from any thread: command `id` alone completes as Abandoned (its connection closed,
    // nothing more sent; one still waiting never connects), unless it has completed already.
    void abandon(std::uint64_t id);
    bool stopped() const;

    // While run() runs, SIGINT and SIGTERM stop the session instead of ending the process.
    void stopOnSignals(bool enable = true);
    // The signal that stopped the session, or 0.
    int stopSignal() const;

    // Calls `task` on the running thread at `when` (a poll's deadline, say); the session counts
    // it as pending until then. stop() drops it uncalled.
    void at(std::chrono::steady_clock::time_point when, std::function<void()> task);

    // Safe from any thread: calls `task` on the running thread soon (to submit from another
    // thread, say). Not counted as pending; stop() drops it uncalled.
    void post(std::function<void()> task);

    // While run() runs, `idle` is called whenever nothing is ready and it is about to wait.
    void onIdle(std::function<void()> idle);

    // While run() runs and commands are pending, `tick` is called about every `interval`.
    void onTick(std::chrono::milliseconds interval, std::function<void()> tick);

    // Commands submitted and not yet completed, and tasks not yet due.
    std::size_t pending() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Raises this process's soft limit on open files to its hard limit, so that many commands can
// be in flight at once. Returns the limit now in force, or 0 where there is no such limit.
std::size_t raiseOpenFileLimit();

// One command, run to completion on a session of its own.
Outcome run(const Command& command, const Target& target, const Limits& limits = kDeviceLimits,
            Observer* observer = nullptr);

} // namespace korvel::client
