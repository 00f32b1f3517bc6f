/*
 * Adds `watch`, whose planner checks the range, the interval and the number of polls in that order
 * and reports the first that fails. The checked values are copied into the plan, which then no
 * longer depends on the parsed options.
 */
#include "commands.h"

#include "watch.h"

#include <memory>

namespace korvel::cli {
namespace {

struct WatchArguments {
    std::string start;
    // How many registers, the positional COUNT; `polls` below holds --count, how many times to
    // read them.
    std::string count;
    // The default is text like a typed value, so it passes through the same number() check and the
    // help can show it.
    std::string interval = std::to_string(client::kDefaultWatchInterval.count());
    std::string polls;
};

} // namespace

void addWatch(CLI::App& app, Planner& planner) {
    auto options = std::make_shared<WatchArguments>();
    auto* watch = app.add_subcommand(
        "watch", "read the registers every interval; print all at the first poll, then only "
                 "those that changed, each with its time (Ctrl+C ends it)");
    watch->add_option("START", options->start, "first register, 0..255");
    watch->add_option("COUNT", options->count, "number of registers, 0..255 (1 with START alone)");
    watch
        ->add_option("--interval", options->interval,
                     "milliseconds between polls, at least " +
                         std::to_string(client::kShortestWatchInterval.count()))
        ->type_name("MS")
        ->capture_default_str();
    watch->add_option("--count", options->polls, "stop after N polls")->type_name("N");
    watch->callback([options, &planner] {
        planner = [options](const Globals&) {
            client::WatchOptions watching;
            std::string why;
            if (!startAndCount(options->start, options->count, watching.start, watching.count, why))
                return refused(why);
            // The upper limit of 86400000 ms is 24 hours; a shorter interval than the shortest
            // allowed is refused, not raised to it.
            const auto interval = number(options->interval, "--interval",
                                         client::kShortestWatchInterval.count(), 86400000, why);
            if (!interval)
                return refused(why);
            watching.interval = std::chrono::milliseconds(*interval);
            // Without --count the field keeps the default WatchOptions gives it. A typed 0 is
            // refused, as the range starts at 1.
            if (!options->polls.empty()) {
                const auto polls = number(options->polls, "--count", 1, 999999999, why);
                if (!polls)
                    return refused(why);
                watching.polls = static_cast<std::uint64_t>(*polls);
            }
            // Built by hand because operationPlan() runs a client operation through
            // runOperation(), while a watch has its own runner.
            return Plan{[watching](const Globals& globals, Output& out) {
                            return runWatch(globals.targets, watching, globals.run, out);
                        },
                        {}};
        };
    });
}

} // namespace korvel::cli
