/*
 * Hands commands from the window's thread to a worker that runs them one by one on the session.
 * start() posts a job, serve() takes it off the queue and runs it, and the results return as
 * queued Qt calls. The mutex guards only the queue and the quitting flag; `running_` and
 * `current_` stay out of the worker's hands.
 */
#include "CommandRunner.h"

#include <future>


namespace korvel::ui {

class CommandRunner::Transcript : public client::Observer {
public:
    explicit Transcript(CommandRunner* runner) : runner_(runner) {}
    void sending(const client::Target&, Bytes frame) override {
        // The command is the only one in flight; its frame is what goes out.
        std::vector<std::uint8_t> bytes(frame.begin(), frame.end());
        // The call runs after sending() has returned, so it takes its own copy of the frame.
        QMetaObject::invokeMethod(
            runner_,
            [runner = runner_, bytes = std::move(bytes)] {
                if (runner->running_ && runner->handlers_.sending)
                    runner->handlers_.sending(*runner->current_, bytes);
            },
            Qt::QueuedConnection);
    }
    void received(const client::Target&, Bytes) override {}

private:
    CommandRunner* runner_;
};

CommandRunner::CommandRunner(client::Limits limits, Handlers handlers, QObject* parent)
    : QObject(parent), handlers_(std::move(handlers)),
      transcript_(std::make_unique<Transcript>(this)),
      session_(std::make_unique<client::Session>(limits, 1)) {
    session_->setObserver(transcript_.get());
    // The window takes a write's first arrival as its answer, whatever it holds.
    session_->setWriteCheck(client::WriteCheck::ErrorOnly);
    // Started last, when the session is fully set up.
    thread_ = std::thread([this] { serve(); });
    // The session makes its descriptors now, once, not during the first command: the window
    // holds the same descriptors before and after any command.
    std::promise<void> ready;
    post([this, &ready] {
        session_->at(std::chrono::steady_clock::now(), [] {});
        session_->run();
        ready.set_value();
    });
    ready.get_future().wait();
}

CommandRunner::~CommandRunner() {
    // Stopping the session first lets a job still inside run() return; otherwise the join would
    // wait for the command.
    session_->stop();
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void CommandRunner::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void CommandRunner::serve() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return quitting_ || !jobs_.empty(); });
            // Checked before the queue, so jobs still waiting are dropped on quitting.
            if (quitting_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs with the mutex released, so post() does not block during a command.
        job();
    }
}

bool CommandRunner::start(client::Command command, client::Target target) {
    if (running_)
        return false;
    running_ = true;
    current_ = std::make_shared<client::Command>(std::move(command));
    // The job shares ownership of the command, which therefore outlives a change of `current_`.
    post([this, command = current_, target = std::move(target)]() mutable {
        session_->submit(*command, std::move(target), [this, command](client::Outcome outcome) {
            QMetaObject::invokeMethod(
                this,
                [this, command, outcome = std::move(outcome)]() mutable {
                    // Cleared before the handler runs, so `finished` may itself start the next
                    // command.
                    running_ = false;
                    if (handlers_.finished)
                        handlers_.finished(*command, std::move(outcome));
                },
                Qt::QueuedConnection);
        });
        session_->run();
    });
    return true;
}

void CommandRunner::abandon() {
    // Called directly, because a posted job would wait behind the very command it should end.
    session_->stop();
}

} // namespace korvel::ui
