#include "fleet.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>

namespace korvel::client {
namespace {

using namespace std::chrono_literals;

// Saves under way at once. Each thread takes every result waiting when it is free, so the
// files of a busy run are made durable many at a time; one save stuck on a pipe holds up only
// its own thread's share.
constexpr std::size_t kSettleThreads = 4;
constexpr std::size_t kSettleBatch = 256;
// How soon a finished save is handed on while the exchanges leave the thread idle.
constexpr auto kSettlePoll = 5ms;

} // namespace

struct Fleet::Impl {
    struct Module {
        std::size_t index = 0;
        std::size_t step = 0;
        bool sent = false; // the current step's frame went out
        std::vector<Outcome> outcomes;
    };

    Impl(std::span<const Target> targets, const Operation& operation, const FleetOptions& options)
        : targets(targets), operation(operation), options(options),
          jobs(std::max<std::size_t>(options.jobs, 1)), session(options.limits, jobs) {}

    ~Impl() { joinWorkers(); }

    std::span<const Target> targets;
    const Operation& operation;
    FleetOptions options;
    std::size_t jobs;
    Session session;
    Each each;
    std::function<void()> idle;
    std::function<bool()> full;
    bool holdDue = false;
    std::size_t next = 0;
    bool windingDown = false;
    // Modules taken up and not yet handed over: in exchanges or being settled.
    std::size_t active = 0;
    bool filling = false;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<ModuleResult> toSettle, settled;
    std::size_t settling = 0; // handed to the workers, not yet handed back
    bool closing = false;
    bool drainDue = false;
    std::vector<std::thread> workers;

    void run() {
        session.setObserver(options.observer);
        if (options.stopOnSignals)
            session.stopOnSignals();
        session.onIdle([this] {
            drain();
            if (idle)
                idle();
        });
        fill();
        session.run();
        // A stop drops the timer that hands saves on: what is left is waited for here.
        joinWorkers();
        drain();
        for (; next < targets.size(); ++next) {
            ModuleResult module;
            module.target = targets[next];
            module.index = next;
            module.kind = Kind::Abandoned;
            module.reason =
                (operation.steps.empty() ? std::string("dry run") : operation.steps[0].doing) +
                ": abandoned before anything was sent";
            hand(std::move(module));
        }
    }

    // Takes up modules while there is room; one that needs no exchange ends inside.
    void fill() {
        if (filling)
            return;
        filling = true;
        while (!session.stopped() && !windingDown && active < jobs && next < targets.size()) {
            if (full && full()) {
                recheckHold();
                break;
            }
            ++active;
            auto module = std::make_shared<Module>();
            module->index = next++;
            advance(module);
        }
        filling = false;
    }

    void advance(const std::shared_ptr<Module>& module) {
        const Target& target = targets[module->index];
        if (module->step == operation.steps.size()) {
            ModuleResult result = operation.finish(target, module->outcomes);
            result.target = target;
            result.index = module->index;
            module->outcomes.clear();
            if (operation.settle)
                settle(std::move(result));
            else
                end(std::move(result));
            return;
        }
        module->sent = false;
        session.submit(
            operation.steps[module->step].command, target,
            [this, module](Outcome outcome) { completed(module, std::move(outcome)); },
            [module] { module->sent = true; });
    }

    void completed(const std::shared_ptr<Module>& module, Outcome outcome) {
        if (outcome.ok()) {
            module->outcomes.push_back(std::move(outcome));
            ++module->step;
            advance(module);
            return;
        }
        ModuleResult result;
        result.target = targets[module->index];
        result.index = module->index;
        result.kind = kindOf(outcome);
        result.reason =
            failureReason(operation, module->step, module->sent, outcome, options.limits);
        if (result.kind == Kind::ErrorAnswer)
            result.exceptionCode = outcome.check.exceptionCode;
        end(std::move(result));
    }

    void end(ModuleResult result) {
        --active;
        hand(std::move(result));
        fill();
    }

    void hand(ModuleResult result) {
        if (each)
            each(std::move(result));
    }

    void settle(ModuleResult result) {
        {
            std::lock_guard lock(mutex);
            if (workers.empty())
                for (std::size_t k = 0; k < kSettleThreads; ++k)
                    workers.emplace_back([this] { work(); });
            toSettle.push_back(std::move(result));
            ++settling;
        }
        wake.notify_one();
        scheduleDrain();
    }

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return closing || !toSettle.empty(); });
            if (toSettle.empty())
                return;
            std::vector<ModuleResult> batch;
            while (!toSettle.empty() && batch.size() < kSettleBatch) {
                batch.push_back(std::move(toSettle.front()));
                toSettle.pop_front();
            }
            lock.unlock();
            operation.settle(batch);
            lock.lock();
            std::move(batch.begin(), batch.end(), std::back_inserter(settled));
        }
    }

    // `then` a moment later, once however often asked meanwhile (`due` says it is asked). The
    // timer also keeps the run going while nothing else is under way.
    void soon(bool& due, std::function<void()> then) {
        if (due)
            return;
        due = true;
        session.at(std::chrono::steady_clock::now() + kSettlePoll,
                   [&due, then = std::move(then)] {
                       due = false;
                       then();
                   });
    }

    void recheckHold() {
        soon(holdDue, [this] { fill(); });
    }

    // The session's thread looks for settled results while any are out, until the last is back.
    void scheduleDrain() {
        soon(drainDue, [this] {
            drain();
            std::lock_guard lock(mutex);
            if (settling > 0)
                scheduleDrain();
        });
    }

    void drain() {
        std::deque<ModuleResult> ready;
        {
            std::lock_guard lock(mutex);
            ready.swap(settled);
            settling -= ready.size();
        }
        for (ModuleResult& result : ready)
            end(std::move(result));
    }

    void joinWorkers() {
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        wake.notify_all();
        for (std::thread& worker : workers)
            worker.join();
        workers.clear();
    }
};

Fleet::Fleet(std::span<const Target> targets, const Operation& operation,
             const FleetOptions& options)
    : impl_(std::make_unique<Impl>(targets, operation, options)) {}

Fleet::~Fleet() = default;

void Fleet::onResult(Each each) {
    impl_->each = std::move(each);
}

void Fleet::holdWhile(std::function<bool()> full) {
    impl_->full = std::move(full);
}

void Fleet::onIdle(std::function<void()> idle) {
    impl_->idle = std::move(idle);
}

void Fleet::onTick(std::chrono::milliseconds interval, std::function<void()> tick) {
    impl_->session.onTick(interval, std::move(tick));
}

void Fleet::run() {
    impl_->run();
}

void Fleet::windDown() {
    impl_->windingDown = true;
}

void Fleet::stop() {
    impl_->session.stop();
}

bool Fleet::stopped() const {
    return impl_->session.stopped();
}

int Fleet::stopSignal() const {
    return impl_->session.stopSignal();
}

ModuleResult runOne(const Operation& operation, const Target& target, const Limits& limits,
                    Observer* observer) {
    FleetOptions options;
    options.limits = limits;
    options.jobs = 1;
    options.observer = observer;
    const Target targets[] = {target};
    Fleet fleet(targets, operation, options);
    ModuleResult result;
    fleet.onResult([&result](ModuleResult module) { result = std::move(module); });
    fleet.run();
    return result;
}

} // namespace korvel::client
