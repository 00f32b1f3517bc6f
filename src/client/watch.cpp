/*
 * Reads one register range from a set of targets turn after turn over a single Session, and turns
 * the answers into results for one callback. run starts the first turn; poll submits the reads and
 * books the next turn with the session, and each outcome comes back through answered. The two
 * share the busy marks, the last values and the totals, all indexed like the targets. Results that
 * arrive while no callback is set are dropped, so onResult belongs before run.
 */
#include "watch.h"

namespace korvel::client {

struct Watch::Impl {
    struct Module {
        std::vector<std::uint16_t> values; // as last read; empty before the first answer
        bool busy = false;
    };

    // A job count of 0 is raised to 1. The command and its wording are built once and serve every
    // turn.
    Impl(std::span<const Target> targets, const WatchOptions& options)
        : targets(targets), options(options),
          session(options.fleet.limits, std::max<std::size_t>(options.fleet.jobs, 1)),
          modules(targets.size()), totals(targets.size()),
          command(readRange(options.start, options.count)),
          doing("read " + rangeText(options.start, options.count)) {}

    std::span<const Target> targets;
    WatchOptions options;
    Session session;
    std::vector<Module> modules;
    std::vector<WatchTotals> totals;
    const Command command;
    const std::string doing;
    Fleet::Each each;
    std::chrono::steady_clock::time_point first;
    std::uint64_t turns = 0;

    void run() {
        session.setObserver(options.fleet.observer);
        if (options.fleet.stopOnSignals)
            session.stopOnSignals();
        // Every later deadline is counted from this moment, so it must be set before the first
        // poll.
        first = std::chrono::steady_clock::now();
        poll();
        session.run();
    }

    // One turn: every module not still busy with the last one is read. The next turn is due
    // one interval after this one was due, however long this one takes.
    void poll() {
        ++turns;
        for (std::size_t index = 0; index < modules.size(); ++index) {
            if (modules[index].busy) {
                ++totals[index].skipped;
                continue;
            }
            // Marked before the read is handed over, so that the clearing in answered always comes
            // after it.
            modules[index].busy = true;
            session.submit(command, targets[index],
                           [this, index](Outcome outcome) { answered(index, outcome); });
        }
        // turns already includes this one. With an interval of 1000 ms the third turn is due 2000
        // ms after first, even if the second ran late. When polls is 3, the third turn books no
        // other.
        if (options.polls == 0 || turns < options.polls)
            session.at(first + options.interval * static_cast<std::int64_t>(turns),
                       [this] { poll(); });
    }

    void answered(std::size_t index, Outcome& outcome) {
        Module& module = modules[index];
        WatchTotals& total = totals[index];
        module.busy = false;
        // An abandoned read frees the module but counts neither as a poll nor as a failure.
        if (outcome.kind == OutcomeKind::Abandoned)
            return;
        ++total.polls;
        const auto now = std::chrono::system_clock::now();
        ModuleResult result;
        result.target = targets[index];
        result.index = index;
        if (!outcome.ok()) {
            ++total.failures;
            // Only the failure that begins an outage is handed over; later ones raise the count
            // and update the kind.
            const bool first = total.failing == Kind::Ok;
            total.failing = kindOf(outcome);
            if (first) {
                result.kind = total.failing;
                result.reason = doing + ": " + reasonOf(outcome, options.fleet.limits);
                result.content = Outage{now};
                hand(std::move(result));
            }
            return;
        }
        // Back goes out ahead of any values, as a copy because result may still be needed for
        // them. The values from before the outage were kept, so if none differs, Back is the only
        // result.
        if (total.failing != Kind::Ok) {
            total.failing = Kind::Ok;
            ModuleResult back = result;
            back.content = Back{now};
            hand(std::move(back));
        }
        Polled polled{now, {options.start, std::move(outcome.values)}, {}, {}};
        // At the first answer every position is listed as changed, but none is added to the total
        // of changes. Positions are offsets from options.start, not addresses.
        const bool firstAnswer = module.values.empty();
        for (std::size_t k = 0; k < polled.registers.values.size(); ++k)
            if (firstAnswer || polled.registers.values[k] != module.values[k])
                polled.changed.push_back(k);
        if (!firstAnswer)
            total.changes += polled.changed.size();
        const bool changed = !polled.changed.empty();
        // previous has to be copied before the next line overwrites the old values, and the new
        // ones are stored before polled is moved away.
        if (changed && !firstAnswer)
            polled.previous = module.values;
        module.values = polled.registers.values;
        if (changed) {
            result.content = std::move(polled);
            hand(std::move(result));
        }
    }

    void hand(ModuleResult result) {
        if (each)
            each(std::move(result));
    }
};

Watch::Watch(std::span<const Target> targets, const WatchOptions& options)
    : impl_(std::make_unique<Impl>(targets, options)) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Watch::~Watch() = default;

void Watch::onResult(Fleet::Each each) {
    impl_->each = std::move(each);
}

void Watch::onIdle(std::function<void()> idle) {
    impl_->session.onIdle(std::move(idle));
}

void Watch::run() {
    impl_->run();
}

void Watch::stop() {
    impl_->session.stop();
}

int Watch::stopSignal() const {
    return impl_->session.stopSignal();
}

std::uint64_t Watch::turns() const {
    return impl_->turns;
}

std::span<const WatchTotals> Watch::totals() const {
    return impl_->totals;
}

} // namespace korvel::client
