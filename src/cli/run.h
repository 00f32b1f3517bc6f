// A korvelctl run of one operation over one module or many: the client layer's fleet runner
// carries it out; this renders each module's result as it ends, puts each failure's line on
// stderr, shows a progress line on a terminal and ends with a summary. With one module it prints
// exactly what a single run always printed.
#pragma once

#include "output.h"

#include "watch.h"

#include <cstddef>
#include <span>

namespace korvel::cli {

struct RunOptions {
    client::Limits limits = client::kDeviceLimits;
    std::size_t jobs = client::kDefaultConcurrency;
    Format format = Format::Table;
    bool verbose = false;
    bool bom = false;
};

// Modules at once: --jobs, lowered when the open-files limit leaves fewer descriptors (said once
// on stderr when it matters for `modules`); 0 when not even one connection fits.
std::size_t fittingJobs(std::size_t jobs, std::size_t modules);

// "1 module", "2 modules".
std::string count(std::size_t n, const char* one, const char* many);

// Prints every frame and answer on stderr, naming the module when there are several.
class FrameLog : public client::Observer {
public:
    explicit FrameLog(bool several) : several_(several) {}
    void sending(const client::Target& target, Bytes frame) override;
    void received(const client::Target& target, Bytes answer) override;
    // Called before each line, to clear a progress line first.
    std::function<void()> before;

private:
    bool several_;
};

// Runs `operation` on every target (a scan lists only the modules that answer); returns the
// exit code of the run: the module's with one module; with several 0 when all succeeded, else the
// worst (highest) code; 128 + the signal when interrupted.
Ending runOperation(std::span<const client::Target> targets, const client::Operation& operation,
                    bool scan, const RunOptions& options, Output& out);

// watch: the registers read every interval until its count of turns or Ctrl+C.
Ending runWatch(std::span<const client::Target> targets, const client::WatchOptions& watch,
                const RunOptions& options, Output& out);

} // namespace korvel::cli
