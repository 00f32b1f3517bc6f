// The calls under way on one library handle (a module's or a fleet's): one thread at a time,
// an observer's nested calls on that thread, and a cancel from any other thread that stops the
// sessions running for them.
#pragma once

#include "session.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel::lib {

class Calls {
public:
    Calls();
    ~Calls();
    Calls(const Calls&) = delete;
    Calls& operator=(const Calls&) = delete;

    // False while another thread is in a call: the caller refuses the call.
    bool enter();
    // True when the handle was freed during the call and goes now.
    bool leave();
    // True when the handle may go now; otherwise it goes when the call under way leaves, and a
    // call of another thread's is cancelled.
    bool freeNowOrLater();
    // 1 when a call was under way and is now cancelled, 0 when none was.
    int cancel();
    // A call waiting to run (a batch's) keeps the handle alive, and once the handle is freed it
    // ends cancelled when it runs. release() is true when the handle goes now.
    void hold();
    bool release();

    // One command; nothing (and nothing sent) once the call is cancelled.
    std::optional<client::Outcome> run(const client::Command& command, const client::Target& target,
                                       const client::Limits& limits, client::Observer* observer);
    // The command on every host, at most `jobs` at once; `done(i, outcome)` for each module
    // that finished. False when the call was cancelled (the rest got no `done`).
    bool runMany(const client::Command& command, std::vector<std::string> hosts, int port,
                 const client::Limits& limits, std::size_t jobs,
                 const std::function<void(std::size_t, const client::Outcome&)>& done);

    // Registers what stops a running session or fleet, or this handle's command in a session
    // shared with other handles (a batch), for cancel(); false when the call is already
    // cancelled. finish() before the call leaves.
    bool start(const void* running, std::function<void()> stop);
    void finish(const void* running);

    // A child of fork() has none of its parent's threads: every handle takes the child's calls
    // at once, those in a call of a parent's thread too (the call stays the parent's). The
    // parent's running sessions are never touched.
    static void beforeFork();
    static void afterForkInParent();
    static void afterForkInChild();

private:
    std::mutex mutex_;
    std::vector<std::pair<const void*, std::function<void()>>> running_;
    std::thread::id owner_;
    int depth_ = 0;
    int holds_ = 0;
    bool cancelled_ = false;
    bool freeLater_ = false;
};

} // namespace korvel::lib
