// An operation carried out on many modules at once through one session on one thread: a module
// is taken up when there is room for it, its steps chained from each completion, and let go once
// its result is handed over, so a run takes about as long as its slowest module and memory does
// not grow with the number of modules. One module is the case of one.
#pragma once

#include "operations.h"
#include "session.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace korvel::client {

struct FleetOptions {
    Limits limits = kDeviceLimits;
    std::size_t jobs = kDefaultConcurrency; // modules at once
    Observer* observer = nullptr;           // every frame and answer, on the running thread
    bool stopOnSignals = false;             // SIGINT and SIGTERM stop the run
};

class Fleet {
public:
    using Each = std::function<void(ModuleResult)>;

    // `targets` and `operation` must outlive the run.
    Fleet(std::span<const Target> targets, const Operation& operation,
          const FleetOptions& options = {});
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Every module's result, one at a time on the running thread, as each ends. After a stop the
    // modules in flight end as Abandoned, and so do those never begun.
    void onResult(Each each);
    // Takes up no new module while `full` says so (a front end whose output has fallen behind),
    // asking again every few milliseconds; on the running thread. Memory then stays flat
    // however slowly the results are taken.
    void holdWhile(std::function<bool()> full);
    // Passed on to the session (see Session::onIdle, onTick).
    void onIdle(std::function<void()> idle);
    void onTick(std::chrono::milliseconds interval, std::function<void()> tick);

    // Until every module has its result. Work that may wait (a backup's save) runs on threads of
    // the run's own meanwhile; a stop lets a save already begun finish.
    void run();
    // Takes up no more modules: those under way finish, those never begun end as Abandoned.
    // From the running thread.
    void windDown();
    // Ends the exchanges in flight (as Abandoned) and takes up no more. Safe from any thread.
    void stop();
    bool stopped() const;
    // The signal that stopped the run, or 0.
    int stopSignal() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// `operation` on one module, run to completion.
ModuleResult runOne(const Operation& operation, const Target& target,
                    const Limits& limits = kDeviceLimits, Observer* observer = nullptr);

} // namespace korvel::client
