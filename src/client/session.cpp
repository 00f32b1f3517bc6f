/*
 * Carries typed commands over the link engine and turns the link's results back into typed
 * outcomes. submit() parks the command, its target and its callbacks in a list entry, has
 * prepare() make the link request and hands the engine callbacks that hold only a pointer to that
 * entry. When the result arrives, complete() judges it against the parked command, the entry goes
 * back for reuse and the caller's completion runs. The other methods mostly pass straight through
 * to the engine, which does the waiting, stopping and counting.
 */
#include "session.h"

#include <cstdint>
#include <list>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace korvel::client {

struct Session::Impl {
    Impl(const Limits& limits, std::size_t concurrency) : engine(limits, concurrency) {}
    Impl(std::shared_ptr<asio::io_context> context, const Limits& limits,
         std::size_t concurrency)
        : engine(std::move(context), limits, concurrency) {}

    // What a submitted command keeps until it completes: the link copies the frame, but the
    // answer is checked and decoded against the command itself.
    struct Submitted {
        // With this and `at`, the bare pointer to an entry is enough for a callback to reach the
        // observer and to hand the entry back.
        Impl* impl = nullptr;
        Command command;
        Target target;
        Completion done;
        std::function<void()> sent;
        // The entry's own place in the list, so that give() need not search for it. A list
        // iterator stays valid when its element is spliced into another list.
        std::list<Submitted>::iterator at;
    };

    // The link's hook and completion hold a bare pointer to the command's entry, small enough
    // for std::function to keep without a heap block of its own; entries are kept for the next
    // commands, since a fleet submits thousands of them.
    Submitted* take() {
        if (spare.empty())
            live.emplace_front();
        else
            live.splice(live.begin(), spare, spare.begin());
        Submitted* submitted = &live.front();
        submitted->impl = this;
        submitted->at = live.begin();
        return submitted;
    }
    // Ends an entry's use; the pointer must not be followed afterwards, since the entry may be
    // freed or taken again. The callbacks are cleared so that a spare entry does not keep alive
    // what they captured.
    void give(Submitted* submitted) {
        submitted->done = nullptr;
        submitted->sent = nullptr;
        if (spare.size() < kKeptSpare)
            spare.splice(spare.begin(), live, submitted->at);
        else
            live.erase(submitted->at);
    }
    // Bounds what a burst leaves behind: if 3000 commands run at once and no more follow, 1024
    // entries are kept and the other 1976 freed.
    static constexpr std::size_t kKeptSpare = 1024;

    // Before the engine, so that they outlive whatever its end still calls.
    std::list<Submitted> live;
    std::list<Submitted> spare;
    link::Engine engine;
    Observer* observer = nullptr;
    WriteCheck writeCheck = WriteCheck::Echo;
};

Session::Session(Limits limits, std::size_t concurrency)
    : impl_(std::make_unique<Impl>(limits, concurrency)) {}

Session::Session(std::shared_ptr<asio::io_context> context, Limits limits,
                 std::size_t concurrency)
    : impl_(std::make_unique<Impl>(std::move(context), limits, concurrency)) {}

Session::~Session() {
    // Done while every member still exists, because the completions called by this poll() use the
    // list entries and the observer.
    if (impl_->engine.pending() > 0) {
        impl_->engine.stop();
        impl_->engine.poll();
    }
}

void Session::submit(Command command, Target target, Completion done) {
    submit(std::move(command), std::move(target), std::move(done), {});
}

std::uint64_t Session::submit(Command command, Target target, Completion done,
                              std::function<void()> sent, std::optional<Limits> limits) {
    Impl::Submitted* submitted = impl_->take();
    submitted->command = std::move(command);
    submitted->target = std::move(target);
    submitted->done = std::move(done);
    submitted->sent = std::move(sent);
    link::Hooks hooks;
    // Runs once the connection is made. The caller's `sent` comes before the observer, so a
    // caller's note that the frame went out is already set when the observer sees it.
    hooks.connected = [submitted] {
        if (submitted->sent)
            submitted->sent();
        if (Observer* observer = submitted->impl->observer)
            observer->sending(submitted->target, submitted->command.frame);
    };
    link::Request request = prepare(submitted->command, submitted->target, impl_->writeCheck);
    // Empty when the caller gave none, and then the session's own limits hold.
    request.timings = limits;
    return impl_->engine.start(
        request,
        [submitted](link::Result result) {
            // Copied out first, as the entry that holds it is given back before the last use.
            Impl* impl = submitted->impl;
            // Before complete(), which takes the result by move and may leave no answer to show.
            // Only a received answer is shown; a failed connection or a timeout brings the
            // observer nothing here.
            if (impl->observer && result.status == link::Status::Received)
                impl->observer->received(submitted->target, result.answer);
            Outcome outcome = complete(submitted->command, std::move(result), impl->writeCheck);
            // Moved to a local because give() clears the entry's copy, and so that the closure and
            // what it captured live until the call returns.
            const Completion done = std::move(submitted->done);
            // Given back before the call, which may submit the next command into it.
            impl->give(submitted);
            if (done)
                done(std::move(outcome));
        },
        std::move(hooks));
}

void Session::setObserver(Observer* observer) {
    impl_->observer = observer;
}

void Session::setWriteCheck(WriteCheck check) {
    impl_->writeCheck = check;
}

void Session::run() {
    impl_->engine.run();
}

std::size_t Session::poll() {
    return impl_->engine.poll();
}

void Session::stop() {
    // On a context the caller runs, a poll() after this completes what is in flight at once, as
    // the destructor does.
    impl_->engine.stop();
}

void Session::abandon(std::uint64_t id) {
    impl_->engine.abandon(id);
}

bool Session::stopped() const {
    return impl_->engine.stopped();
}

void Session::stopOnSignals(bool enable) {
    impl_->engine.stopOnSignals(enable);
}

int Session::stopSignal() const {
    return impl_->engine.stopSignal();
}

void Session::at(std::chrono::steady_clock::time_point when, std::function<void()> task) {
    impl_->engine.at(when, std::move(task));
}

void Session::post(std::function<void()> task) {
    impl_->engine.post(std::move(task));
}

void Session::onIdle(std::function<void()> idle) {
    impl_->engine.onIdle(std::move(idle));
}

void Session::onTick(std::chrono::milliseconds interval, std::function<void()> tick) {
    // The engine counts whole milliseconds in an int, so the interval has to fit one.
    impl_->engine.onTick(static_cast<int>(interval.count()), std::move(tick));
}

std::size_t Session::pending() const {
    return impl_->engine.pending();
}

std::size_t raiseOpenFileLimit() {
#ifdef _WIN32
    return 0;
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // An unprivileged process may raise its soft limit as far as the hard one. From soft 1024 and
    // hard 4096 the result is 4096; if the system refuses, `limit` is unchanged and 1024 is
    // returned.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    // No limit at all is reported as the largest size, so that it is not mistaken for the 0 that
    // means none could be read.
    return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
#endif
}

Outcome run(const Command& command, const Target& target, const Limits& limits,
            Observer* observer) {
    Session session(limits, 1);
    session.setObserver(observer);
    Outcome outcome;
    // Capturing the local by reference works because run() below returns only after this one
    // command has completed and filled it.
    session.submit(command, target, [&outcome](Outcome done) { outcome = std::move(done); });
    session.run();
    return outcome;
}

} // namespace korvel::client
