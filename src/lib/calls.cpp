#include "calls.h"

#include <algorithm>
#include <unordered_set>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace korvel::lib {

namespace {

// Every Calls alive, for fork(): their locks are all taken before it, so that none is left
// locked in the child by a thread the child does not have.
struct Registry {
    std::mutex mutex;
    std::unordered_set<Calls*> all;
};

Registry& registry() {
    // Never destroyed: a handle may be freed during the program's exit.
    static Registry* const kept = [] {
        auto* made = new Registry;
#ifndef _WIN32
        ::pthread_atfork(&Calls::beforeFork, &Calls::afterForkInParent, &Calls::afterForkInChild);
#endif
        return made;
    }();
    return *kept;
}

} // namespace

Calls::Calls() {
    Registry& all = registry();
    const std::lock_guard lock(all.mutex);
    all.all.insert(this);
}

Calls::~Calls() {
    Registry& all = registry();
    const std::lock_guard lock(all.mutex);
    all.all.erase(this);
}

void Calls::beforeFork() {
    Registry& all = registry();
    all.mutex.lock();
    for (Calls* calls : all.all)
        calls->mutex_.lock();
}

void Calls::afterForkInParent() {
    Registry& all = registry();
    for (Calls* calls : all.all)
        calls->mutex_.unlock();
    all.mutex.unlock();
}

void Calls::afterForkInChild() {
    Registry& all = registry();
    for (Calls* calls : all.all) {
        // The sessions of running_ live on the stacks of threads the child lacks: forgotten,
        // never stopped (they share the parent's sockets).
        calls->running_.clear();
        calls->depth_ = 0;
        calls->holds_ = 0;
        calls->owner_ = {};
        calls->cancelled_ = false;
        calls->mutex_.unlock();
    }
    all.mutex.unlock();
}

bool Calls::enter() {
    const std::lock_guard lock(mutex_);
    const auto self = std::this_thread::get_id();
    if (depth_ > 0 && owner_ != self)
        return false;
    if (depth_ == 0) {
        owner_ = self;
        // A handle already freed takes only the calls that held it, and those end at once.
        cancelled_ = freeLater_;
    }
    ++depth_;
    return true;
}

bool Calls::leave() {
    const std::lock_guard lock(mutex_);
    if (--depth_ > 0)
        return false;
    owner_ = {};
    return freeLater_ && holds_ == 0;
}

void Calls::hold() {
    const std::lock_guard lock(mutex_);
    ++holds_;
}

bool Calls::release() {
    const std::lock_guard lock(mutex_);
    return --holds_ == 0 && depth_ == 0 && freeLater_;
}

bool Calls::freeNowOrLater() {
    const std::lock_guard lock(mutex_);
    if (depth_ == 0 && holds_ == 0)
        return true;
    freeLater_ = true;
    // Freed from another thread: its call has nobody left to answer, so it ends as a cancel
    // rather than holding the handle for its whole answer limit. An observer that frees the
    // handle on the call's own thread still sees its command through.
    if (depth_ > 0 && owner_ != std::this_thread::get_id()) {
        cancelled_ = true;
        for (const auto& [running, stop] : running_)
            stop();
    }
    return false;
}

int Calls::cancel() {
    const std::lock_guard lock(mutex_);
    if (depth_ == 0)
        return 0;
    cancelled_ = true;
    for (const auto& [running, stop] : running_)
        stop();
    return 1;
}

bool Calls::start(const void* running, std::function<void()> stop) {
    const std::lock_guard lock(mutex_);
    if (cancelled_)
        return false;
    running_.emplace_back(running, std::move(stop));
    return true;
}

void Calls::finish(const void* running) {
    const std::lock_guard lock(mutex_);
    running_.erase(std::find_if(running_.begin(), running_.end(),
                                [running](const auto& entry) { return entry.first == running; }));
}

namespace {
// Unregisters the session however the run ends, so that cancel() never reaches a session gone.
struct Running {
    std::function<void()> finish;
    ~Running() { finish(); }
};
} // namespace

std::optional<client::Outcome> Calls::run(const client::Command& command,
                                          const client::Target& target,
                                          const client::Limits& limits,
                                          client::Observer* observer) {
    client::Session session(limits, 1);
    session.setObserver(observer);
    if (!start(&session, [&session] { session.stop(); }))
        return std::nullopt;
    const Running running{[&] { finish(&session); }};
    client::Outcome outcome;
    session.submit(command, target,
                   [&outcome](client::Outcome done) { outcome = std::move(done); });
    session.run();
    if (outcome.kind == client::OutcomeKind::Abandoned)
        return std::nullopt;
    return outcome;
}

bool Calls::runMany(const client::Command& command, std::vector<std::string> hosts, int port,
                    const client::Limits& limits, std::size_t jobs,
                    const std::function<void(std::size_t, const client::Outcome&)>& done) {
    if (hosts.empty())
        return true;
    client::Session session(limits, std::min(jobs, hosts.size()));
    if (!start(&session, [&session] { session.stop(); }))
        return false;
    const Running running{[&] { finish(&session); }};
    for (std::size_t i = 0; i < hosts.size(); ++i)
        session.submit(command, {std::move(hosts[i]), port}, [i, &done](client::Outcome outcome) {
            if (outcome.kind != client::OutcomeKind::Abandoned)
                done(i, outcome);
        });
    session.run();
    const std::lock_guard lock(mutex_);
    return !cancelled_;
}

} // namespace korvel::lib
