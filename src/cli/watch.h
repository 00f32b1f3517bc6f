// `korvelctl watch`: the registers of every module read again and again, printing all of them
// at the first poll and afterwards only what changed, each row with its time.
#pragma once

#include "output.h"
#include "session.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace korvel::cli {

inline constexpr std::chrono::milliseconds kDefaultWatchInterval{1000};
inline constexpr std::chrono::milliseconds kShortestWatchInterval{50};

struct WatchOptions {
    int start = 0;
    int count = 255;
    std::chrono::milliseconds interval = kDefaultWatchInterval;
    std::uint64_t polls = 0; // 0: until Ctrl+C
    client::Limits limits = client::kDeviceLimits;
    std::size_t jobs = client::kDefaultConcurrency;
    Format format = Format::Table;
    bool verbose = false;
};

int runWatch(const std::vector<client::Target>& targets, const WatchOptions& options, Output& out);

} // namespace korvel::cli
