// A korvelctl run over one module or many: every module's commands go through one client session
// in one thread, each module's steps chained from the completion of the one before, so a run
// takes about as long as its slowest module. A module is taken up when there is room for it and
// let go once its report is written, so memory does not grow with the number of modules. With
// one module it prints exactly what a single run always printed; with several, a progress line
// and a summary.
#pragma once

#include "output.h"
#include "session.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace korvel::cli {

struct Step {
    client::Command command;
    std::string doing; // "read 0..254", for the failure message
};

// What a command does on each module: its commands in order (a failed one ends the module's
// run), then `finish` with their outcomes, which makes the module's report.
struct Plan {
    std::vector<Step> steps;
    std::function<Report(const client::Target&, const std::vector<client::Outcome>&)> finish;
};

struct FleetOptions {
    client::Limits limits = client::kDeviceLimits;
    std::size_t jobs = client::kDefaultConcurrency;
    Format format = Format::Table;
    bool verbose = false;
    // scan: modules that do not answer are not failures and print nothing.
    bool scan = false;
};

// Modules at once: --jobs, lowered when the open-files limit leaves fewer descriptors (said once
// on stderr when it matters for `modules`); 0 when not even one connection fits.
std::size_t fittingJobs(std::size_t jobs, std::size_t modules);

// A failed outcome as the module's report: its kind and an English reason.
Report failure(const client::Target& target, const client::Outcome& outcome,
               const std::string& doing, const client::Limits& limits);

// "1 module", "2 modules".
std::string count(std::size_t n, const char* one, const char* many);

// Runs `plan` on every target; returns the exit code of the run: the module's with one module;
// with several 0 when all succeeded, else the worst (highest) code; 128 + the signal when
// interrupted.
int runFleet(const std::vector<client::Target>& targets, const Plan& plan,
             const FleetOptions& options, Output& out);

} // namespace korvel::cli
