#include "connection.h"

#include <algorithm>
#include <csignal>
#include <optional>

namespace korvel::link {

void Engine::Impl::launch(Waiting&& waiting) {
    auto exchange = std::allocate_shared<Connection>(PoolAllocator<Connection>(pool), *this,
                                                     std::move(waiting));
    exchange->slot = running.size();
    running.push_back(exchange);
    if (stopping || isAbandoned(exchange->id, false))
        exchange->finish(Status::Abandoned);
    else
        exchange->begin();
}

// Exchanges begin only inside run(), so their hooks and completions are always called from
// there. An exchange that ends at once (a refused connect) pumps again from inside; the outer
// loop does that work instead of a deeper stack.
void Engine::Impl::pump() {
    if (!inRun || pumping)
        return;
    pumping = true;
    while (!queued.empty() && running.size() < concurrency) {
        Waiting next = std::move(queued.front());
        queued.pop_front();
        launch(std::move(next));
    }
    pumping = false;
}

void Engine::Impl::finished(const std::shared_ptr<Connection>& exchange) {
    const std::size_t slot = exchange->slot;
    if (slot >= running.size() || running[slot] != exchange)
        return;
    if (slot + 1 != running.size()) {
        running[slot] = std::move(running.back());
        running[slot]->slot = slot;
    }
    running.pop_back();
}

void Engine::Impl::arm(Connection& connection, Clock::time_point at) {
    connection.deadline = at;
    if (connection.deadlineSlot == Connection::kUnarmed) {
        deadlines.push_back(nullptr);
        place(deadlines.size() - 1, &connection);
    }
    siftUp(connection.deadlineSlot);
    siftDown(connection.deadlineSlot);
    setClock();
}

void Engine::Impl::disarm(Connection& connection) {
    const std::size_t slot = connection.deadlineSlot;
    if (slot == Connection::kUnarmed)
        return;
    connection.deadlineSlot = Connection::kUnarmed;
    Connection* const last = deadlines.back();
    deadlines.pop_back();
    if (slot < deadlines.size()) {
        place(slot, last);
        siftUp(slot);
        siftDown(last->deadlineSlot);
    }
    // On the caller's context a wait left set would keep its loop from running out of work.
    if (deadlines.empty() && attached && clock && clockAt != Clock::time_point::max()) {
        clockAt = Clock::time_point::max();
        clock->cancel();
    }
}

void Engine::Impl::place(std::size_t slot, Connection* connection) {
    deadlines[slot] = connection;
    connection->deadlineSlot = slot;
}

void Engine::Impl::siftUp(std::size_t slot) {
    Connection* const moving = deadlines[slot];
    for (std::size_t parent; slot > 0; slot = parent) {
        parent = (slot - 1) / 2;
        if (!(moving->deadline < deadlines[parent]->deadline))
            break;
        place(slot, deadlines[parent]);
    }
    place(slot, moving);
}

void Engine::Impl::siftDown(std::size_t slot) {
    Connection* const moving = deadlines[slot];
    for (std::size_t child; (child = 2 * slot + 1) < deadlines.size(); slot = child) {
        if (child + 1 < deadlines.size() &&
            deadlines[child + 1]->deadline < deadlines[child]->deadline)
            ++child;
        if (!(deadlines[child]->deadline < moving->deadline))
            break;
        place(slot, deadlines[child]);
    }
    place(slot, moving);
}

void Engine::Impl::setClock() {
    if (deadlines.empty())
        return;
    const Clock::time_point earliest = deadlines.front()->deadline;
    if (clockAt <= earliest)
        return; // it wakes first, and then sets itself for this one
    if (!clock)
        clock.emplace(*io);
    clockAt = earliest;
    // Setting it anew ends the wait already set, whose handler then sees the error.
    clock->expires_at(earliest);
    clock->async_wait([weak = weak_from_this()](const asio::error_code& error) {
        if (error)
            return;
        if (auto impl = weak.lock())
            impl->clockFired();
    });
}

void Engine::Impl::clockFired() {
    clockAt = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    while (!deadlines.empty() && deadlines.front()->deadline <= now) {
        // Its ending may take its last owner out of `running`.
        const std::shared_ptr<Connection> due = deadlines.front()->shared_from_this();
        disarm(*due);
        due->expired();
    }
    setClock();
}

void Engine::Impl::abandonAll() {
    for (const auto& [id, timer] : timers)
        timer->cancel();
    const std::vector<std::shared_ptr<Connection>> all(running.begin(), running.end());
    for (const auto& exchange : all)
        exchange->finish(Status::Abandoned);
    // Queued exchanges end without ever connecting, in the order they were started.
    while (!queued.empty()) {
        Waiting waiting = std::move(queued.front());
        queued.pop_front();
        if (waiting.done) {
            Result result;
            result.status = Status::Abandoned;
            waiting.done(std::move(result));
        }
    }
}

void Engine::Impl::abandonOne(std::uint64_t id) {
    for (const auto& exchange : running)
        if (exchange->id == id) {
            // finish() takes it out of `running`: hold it past the loop.
            const std::shared_ptr<Connection> held = exchange;
            held->finish(Status::Abandoned);
            return;
        }
    const auto waiting =
        std::find_if(queued.begin(), queued.end(), [id](const Waiting& w) { return w.id == id; });
    if (waiting == queued.end()) {
        isAbandoned(id, true); // it had ended already
        return;
    }
    Engine::Completion done = std::move(waiting->done);
    queued.erase(waiting);
    isAbandoned(id, true);
    if (done) {
        Result result;
        result.status = Status::Abandoned;
        done(std::move(result));
    }
}

bool Engine::Impl::isAbandoned(std::uint64_t id, bool forget) {
    // Asked of every exchange twice, and nearly always with none abandoned: no lock for that.
    if (abandonedCount.load(std::memory_order_acquire) == 0)
        return false;
    const std::lock_guard lock(abandonMutex);
    if (!forget)
        return abandoned.count(id) > 0;
    if (abandoned.erase(id) == 0)
        return false;
    abandonedCount.store(abandoned.size(), std::memory_order_release);
    return true;
}

Engine::Engine(const Timings& timings, std::size_t concurrency)
    : impl_(std::make_shared<Impl>(timings, concurrency)) {}

Engine::Engine(std::shared_ptr<asio::io_context> context, const Timings& timings,
               std::size_t concurrency)
    : impl_(std::make_shared<Impl>(std::move(context), timings, concurrency)) {}

Engine::~Engine() {
    // Connections still open are closed without completions.
    for (const auto& connection : impl_->running)
        connection->drop();
    impl_->running.clear();
    impl_->deadlines.clear();
    if (impl_->clock)
        impl_->clock->cancel();
    impl_->queued.clear();
    for (const auto& [id, timer] : impl_->timers)
        timer->cancel();
    impl_->timers.clear();
    // The caller's context runs on; what is left of ours there sees its exchange dropped (or,
    // for a task, its engine gone) and ends without calling back.
    if (impl_->attached)
        return;
    // Handlers still queued hold their exchanges, whose sockets and timers must go before
    // the context that owns them; name lookups may keep the context itself a while longer.
    impl_->io->restart();
    impl_->io->poll();
}

std::uint64_t Engine::start(const Request& request, Completion done, Hooks hooks) {
    const auto length = static_cast<std::uint32_t>(request.frame.size());
    const std::uint64_t id = ++impl_->nextExchange;
    Waiting waiting{id,
                    request.timings.value_or(impl_->timings),
                    request.host,
                    request.port,
                    {},
                    request.wholeLength,
                    std::move(hooks),
                    std::move(done)};
    // One block, sized once: prefix and frame.
    waiting.message.reserve(4 + request.frame.size());
    waiting.message.push_back(static_cast<std::uint8_t>(length >> 24));
    waiting.message.push_back(static_cast<std::uint8_t>(length >> 16));
    waiting.message.push_back(static_cast<std::uint8_t>(length >> 8));
    waiting.message.push_back(static_cast<std::uint8_t>(length));
    waiting.message.insert(waiting.message.end(), request.frame.begin(), request.frame.end());
    impl_->queued.push_back(std::move(waiting));
    impl_->pump();
    return id;
}

void Engine::abandon(std::uint64_t id) {
    {
        // Marked at once, so that an exchange not yet begun never begins, even when run() takes
        // it from the queue before the task below.
        const std::lock_guard lock(impl_->abandonMutex);
        impl_->abandoned.insert(id);
        impl_->abandonedCount.store(impl_->abandoned.size(), std::memory_order_release);
    }
    asio::post(*impl_->io, [weak = std::weak_ptr<Impl>(impl_), id] {
        if (auto impl = weak.lock())
            impl->abandonOne(id);
    });
}

void Engine::run() {
    if (impl_->attached)
        return;
    std::optional<asio::signal_set> signals;
    if (impl_->onSignals) {
        signals.emplace(*impl_->io, SIGINT, SIGTERM);
        signals->async_wait([impl = impl_.get()](const asio::error_code& error, int number) {
            if (error)
                return;
            impl->signal = number;
            impl->stopping = true;
            impl->abandonAll();
        });
    }
    std::optional<asio::steady_timer> ticker;
    std::function<void()> again;
    if (impl_->tick && impl_->tickMs > 0) {
        ticker.emplace(*impl_->io);
        again = [this, &ticker, &again] {
            ticker->expires_after(std::chrono::milliseconds(impl_->tickMs));
            ticker->async_wait([this, &again](const asio::error_code& error) {
                if (error || pending() == 0)
                    return;
                impl_->tick();
                again();
            });
        };
        again();
    }
    impl_->io->restart();
    impl_->inRun = true;
    impl_->pump();
    while (pending() > 0) {
        if (impl_->idle) {
            if (impl_->io->poll_one() > 0)
                continue;
            impl_->idle();
            if (pending() == 0)
                break;
        }
        if (impl_->io->run_one() == 0)
            break;
    }
    // A signal that came as the last work ended (one that broke off a blocked write of the
    // caller's, say) is still told.
    if (signals)
        impl_->io->poll();
    impl_->inRun = false;
    if (signals || ticker) {
        signals.reset();
        ticker.reset();
        impl_->io->restart();
        impl_->io->poll();
    }
}

std::size_t Engine::poll() {
    if (impl_->attached) {
        if (impl_->stopping)
            impl_->abandonAll();
        return 0;
    }
    if (impl_->io->stopped())
        impl_->io->restart();
    impl_->inRun = true;
    impl_->pump();
    const std::size_t ran = impl_->io->poll();
    impl_->inRun = false;
    return ran;
}

void Engine::at(Clock::time_point when, std::function<void()> task) {
    const std::uint64_t id = impl_->nextTimer++;
    auto timer = std::make_shared<asio::steady_timer>(*impl_->io, when);
    impl_->timers.emplace(id, timer);
    if (impl_->stopping)
        timer->cancel();
    timer->async_wait([weak = std::weak_ptr<Impl>(impl_), id, timer,
                       task = std::move(task)](const asio::error_code& error) {
        auto impl = weak.lock();
        if (!impl)
            return;
        impl->timers.erase(id);
        if (!error && !impl->stopping)
            task();
    });
}

void Engine::post(std::function<void()> task) {
    asio::post(*impl_->io, [weak = std::weak_ptr<Impl>(impl_), task = std::move(task)] {
        auto impl = weak.lock();
        if (!impl || impl->stopping)
            return;
        task();
        impl->pump();
    });
}

void Engine::onIdle(std::function<void()> idle) {
    impl_->idle = std::move(idle);
}

void Engine::onTick(int intervalMs, std::function<void()> tick) {
    impl_->tickMs = intervalMs;
    impl_->tick = std::move(tick);
}

void Engine::stop() {
    impl_->stopping = true;
    asio::post(*impl_->io, [weak = std::weak_ptr<Impl>(impl_)] {
        if (auto impl = weak.lock())
            impl->abandonAll();
    });
}

bool Engine::stopped() const {
    return impl_->stopping;
}

void Engine::stopOnSignals(bool enable) {
    impl_->onSignals = enable;
}

int Engine::stopSignal() const {
    return impl_->signal;
}

std::size_t Engine::pending() const {
    return impl_->running.size() + impl_->queued.size() + impl_->timers.size();
}

} // namespace korvel::link
