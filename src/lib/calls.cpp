#include "calls.h"

#include <algorithm>

namespace korvel::lib {

bool Calls::enter() {
    const std::lock_guard lock(mutex_);
    const auto self = std::this_thread::get_id();
    if (depth_ > 0 && owner_ != self)
        return false;
    if (depth_ == 0) {
        owner_ = self;
        cancelled_ = false;
    }
    ++depth_;
    return true;
}

bool Calls::leave() {
    const std::lock_guard lock(mutex_);
    if (--depth_ > 0)
        return false;
    owner_ = {};
    return freeLater_;
}

bool Calls::freeNowOrLater() {
    const std::lock_guard lock(mutex_);
    if (depth_ == 0)
        return true;
    freeLater_ = true;
    return false;
}

int Calls::cancel() {
    const std::lock_guard lock(mutex_);
    if (depth_ == 0)
        return 0;
    cancelled_ = true;
    for (client::Session* session : running_)
        session->stop();
    return 1;
}

bool Calls::start(client::Session& session) {
    const std::lock_guard lock(mutex_);
    if (cancelled_)
        return false;
    running_.push_back(&session);
    return true;
}

void Calls::finish(client::Session& session) {
    const std::lock_guard lock(mutex_);
    running_.erase(std::find(running_.begin(), running_.end(), &session));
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
    if (!start(session))
        return std::nullopt;
    const Running running{[&] { finish(session); }};
    client::Outcome outcome;
    session.submit(command, target, [&outcome](client::Outcome done) {
        outcome = std::move(done);
    });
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
    if (!start(session))
        return false;
    const Running running{[&] { finish(session); }};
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
