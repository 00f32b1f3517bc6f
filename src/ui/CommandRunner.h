// Runs the window's commands on a client session in a thread of its own, so that the window's
// event loop goes on while the module is awaited: no nested event loop, no polling. What the
// session reports (the frame going out, the outcome) comes back to the window's thread as
// queued calls, in that order.
#pragma once

#include "client.h"
#include "session.h"

#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::ui {

class CommandRunner : public QObject {
public:
    struct Handlers {
        // The frame, once its connection is made and before it leaves.
        std::function<void(const client::Command&, Bytes frame)> sending;
        std::function<void(const client::Command&, client::Outcome)> finished;
    };

    CommandRunner(client::Limits limits, Handlers handlers, QObject* parent);
    // Ends a command in flight and waits for the thread.
    ~CommandRunner() override;

    // One command at a time: a second one while one is out is refused (false), whoever
    // asks.
    bool start(client::Command command, client::Target target);
    bool running() const { return running_; }
    // Ends the command in flight at once: its connection closes, nothing more is sent, and it
    // finishes as Abandoned. Every later command is abandoned too: the window is closing.
    void abandon();

private:
    class Transcript;

    // Runs `job` on the link's thread.
    void post(std::function<void()> job);
    void serve();

    Handlers handlers_;
    // The session reports to the transcript until its last moment: the transcript is made
    // first and goes last.
    std::unique_ptr<Transcript> transcript_;
    std::unique_ptr<client::Session> session_;
    // The command in flight, shared with the thread that runs it.
    std::shared_ptr<const client::Command> current_;
    bool running_ = false;

    // The link's thread sleeps on `wake_` between commands: a condition variable wakes it
    // sooner than a second Qt event loop would.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool quitting_ = false;
    std::thread thread_;
};

} // namespace korvel::ui
