// Watch's polling schedule: the same registers of every module read again and again, each
// module's results handed over as they come (every value at its first answer, afterwards only
// what changed, one result when it stops answering and one when it answers again). Turns are
// kept by deadline: a slow turn does not push the next back, and a module whose last read is
// still out skips its turn.
#pragma once

#include "fleet.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace korvel::client {

inline constexpr std::chrono::milliseconds kDefaultWatchInterval{1000};
inline constexpr std::chrono::milliseconds kShortestWatchInterval{50};

struct WatchOptions {
    int start = 0;
    int count = 255;
    std::chrono::milliseconds interval = kDefaultWatchInterval;
    std::uint64_t polls = 0; // turns; 0: until stopped
    FleetOptions fleet;
};

struct WatchTotals {
    std::uint64_t polls = 0, changes = 0, failures = 0, skipped = 0;
    // The kind of the last poll's failure while the module is not answering, else Ok.
    Kind failing = Kind::Ok;
};

class Watch {
public:
    // `targets` must outlive the watch.
    Watch(std::span<const Target> targets, const WatchOptions& options);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void onResult(Fleet::Each each);
    void onIdle(std::function<void()> idle);

    // Until the last turn's reads are back, or stop().
    void run();
    void stop(); // safe from any thread
    int stopSignal() const;

    std::uint64_t turns() const;
    // Per module, in the order of the targets.
    std::span<const WatchTotals> totals() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace korvel::client
