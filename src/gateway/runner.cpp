#include "runner.h"

#include "protocol.h"

namespace korvel::gateway {
namespace {

std::pair<std::string, int> keyOf(const client::Target& target) {
    return {target.host, target.port};
}

class FrameLog : public client::Observer {
public:
    explicit FrameLog(const Log& log) : log_(log) {}
    void sending(const client::Target& target, Bytes frame) override {
        log_.detail(target.host + ":" + std::to_string(target.port) + " < " + hexDump(frame));
    }
    void received(const client::Target& target, Bytes answer) override {
        log_.detail(target.host + ":" + std::to_string(target.port) + " > " + hexDump(answer));
    }

private:
    const Log& log_;
};

} // namespace

Runner::Runner(const client::Limits& limits, std::size_t queueLength, const Log& log)
    : session_(limits), queueLength_(queueLength) {
    client::raiseOpenFileLimit();
    if (log.verbose()) {
        observer_ = std::make_unique<FrameLog>(log);
        session_.setObserver(observer_.get());
    }
    keepAlive();
    thread_ = std::thread([this] { session_.run(); });
}

Runner::~Runner() {
    finish(std::chrono::milliseconds(0));
}

// The session runs while anything is pending; this keeps it waiting for work between requests.
void Runner::keepAlive() {
    session_.at(std::chrono::steady_clock::now() + std::chrono::hours(24), [this] { keepAlive(); });
}

void Runner::submit(const client::Target& target, client::Command command, Done done, When when) {
    ++outstanding_;
    session_.post([this, target, job = Job{std::move(command), std::move(done)}, when]() mutable {
        enqueue(target, std::move(job), when);
    });
}

void Runner::enqueue(const client::Target& target, Job job, When when) {
    Line& line = lines_[keyOf(target)];
    const bool full = when == When::Idle ? line.busy || !line.waiting.empty()
                                         : line.busy && line.waiting.size() >= queueLength_;
    if (full) {
        job.done(Result{true, {}});
        completed();
        return;
    }
    line.waiting.push_back(std::move(job));
    next(target);
}

void Runner::next(const client::Target& target) {
    const auto found = lines_.find(keyOf(target));
    Line& line = found->second;
    if (line.busy)
        return;
    if (line.waiting.empty()) {
        lines_.erase(found);
        return;
    }
    Job job = std::move(line.waiting.front());
    line.waiting.pop_front();
    line.busy = true;
    session_.submit(std::move(job.command), target,
                    [this, target, done = std::move(job.done)](client::Outcome outcome) {
                        lines_[keyOf(target)].busy = false;
                        done(Result{false, std::move(outcome)});
                        next(target);
                        completed();
                    });
}

void Runner::completed() {
    const std::lock_guard lock(mutex_);
    if (--outstanding_ == 0)
        drained_.notify_all();
}

bool Runner::finish(std::chrono::milliseconds bound) {
    if (!thread_.joinable())
        return true;
    bool drained = false;
    {
        std::unique_lock lock(mutex_);
        drained = drained_.wait_for(lock, bound, [this] { return outstanding_ == 0; });
    }
    session_.stop();
    thread_.join();
    return drained;
}

} // namespace korvel::gateway
