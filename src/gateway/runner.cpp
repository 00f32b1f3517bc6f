/*
 * Queues Modbus commands per host and port, and feeds them one at a time per module to a shared
 * session. submit() refuses a command or appends it, and next() starts the front one. Its
 * completion frees the line, reports the outcome and calls next() again, until the emptied line is
 * erased.
 */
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

Runner::Runner(std::shared_ptr<asio::io_context> io, const client::Limits& limits,
               std::size_t queueLength, const Log& log)
    : queueLength_(queueLength), session_(std::move(io), limits) {
    client::raiseOpenFileLimit();
    if (log.verbose()) {
        observer_ = std::make_unique<FrameLog>(log);
        session_.setObserver(observer_.get());
    }
}

void Runner::submit(const client::Target& target, client::Command command, Done done, When when) {
    Line& line = lines_[keyOf(target)];
    // With a queue length of 8, one command runs and eight wait, so the tenth is refused; with 0,
    // an idle module still accepts one.
    const bool full = when == When::Idle ? line.busy || !line.waiting.empty()
                                         : line.busy && line.waiting.size() >= queueLength_;
    if (full) {
        done(Result{true, {}});
        return;
    }
    line.waiting.push_back(Job{std::move(command), std::move(done)});
    next(target);
}

void Runner::next(const client::Target& target) {
    const auto found = lines_.find(keyOf(target));
    if (found == lines_.end())
        return;
    Line& line = found->second;
    if (line.busy)
        return;
    if (line.waiting.empty()) {
        lines_.erase(found);
        return;
    }
    Job job = std::move(line.waiting.front());
    line.waiting.pop_front();
    // Set before the session's submit, which may complete at once and erase this line, so `line`
    // must not be used after it.
    line.busy = true;
    session_.submit(std::move(job.command), target,
                    [this, target, done = std::move(job.done)](client::Outcome outcome) {
                        if (dropping_)
                            return;
                        // Cleared before done(), which may submit again: that command joins the
                        // back, and the front one starts.
                        lines_[keyOf(target)].busy = false;
                        done(Result{false, std::move(outcome)});
                        next(target);
                    });
}

Runner::~Runner() {
    dropping_ = true;
}

void Runner::abandon() {
    // Each completion calls next(), so waiting jobs pass through the stopped session too.
    session_.stop();
    session_.poll();
}

} // namespace korvel::gateway
