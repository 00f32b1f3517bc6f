// A korvelctl run over one module or many: every module's exchanges go through one engine in
// one thread, each module's steps chained from the completion of the one before, so a run takes
// about as long as its slowest module. With one module it prints exactly what a single run
// always printed; with several, blocks per module, a progress line and a summary.
#pragma once

#include "client.h"
#include "output.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace korvel::cli {

enum Exit {
    kSuccess = 0,
    kDifferences = 1,
    kRefusedInput = 2,
    kNoConnection = 3,
    kNothingReceived = 4,
    kErrorAnswer = 5,
    kVerifyMismatch = 6,
    kOutputFailed = 7,
    kInterrupted = 130,
};

// One module of a run: where it is, what it prints on stdout, and how it reports a failure.
class Module {
public:
    Module(client::Target target, Format format, int connectTimeoutMs)
        : target_(std::move(target)), format_(format), connectTimeoutMs_(connectTimeoutMs) {}

    const client::Target& target() const { return target_; }
    Format format() const { return format_; }
    std::string where() const { return target_.host + ":" + std::to_string(target_.port); }
    Result result() const;

    // Says what failed (stderr, and a JSON line on stdout for json); returns the exit code.
    int fail(const std::string& error, const std::string& reason, int code, Result result = {});
    int failed(const client::Outcome& outcome, const std::string& doing);

    std::ostringstream out; // its part of stdout
    std::ostringstream err; // its lines for stderr

private:
    int failedCheck(const client::Outcome& outcome, const std::string& doing);

    client::Target target_;
    Format format_;
    int connectTimeoutMs_;
};

struct Step {
    client::Command command;
    std::string doing; // "read 0..254", for the failure message
};

// What a command does on each module: its exchanges in order (a failed one ends the module's
// run), then `finish` with their outcomes, which prints and returns the module's exit code.
struct Plan {
    std::vector<Step> steps;
    std::function<int(Module&, const std::vector<client::Outcome>&)> finish;
};

struct FleetOptions {
    link::Timings timings = link::kDeviceTimings;
    std::size_t jobs = link::kDefaultConcurrency;
    Format format = Format::Table;
    bool verbose = false;
    // scan: modules that do not answer are not failures and print nothing.
    bool scan = false;
};

// Runs `plan` on every target; returns the exit code of the run: the module's with one module;
// with several 0 when all succeeded, else the worst (highest) code; 130 when interrupted.
// `afterAll` runs once the modules are done, before the summary (a scan's table, say).
int runFleet(const std::vector<client::Target>& targets, const Plan& plan,
             const FleetOptions& options, const std::function<void()>& afterAll = {});

} // namespace korvel::cli
