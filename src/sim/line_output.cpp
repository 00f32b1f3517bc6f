/*
 * A stream buffer that gathers text into whole lines and leaves the writing to a thread of its
 * own. One mutex guards the queue and the flags, and one condition variable serves both ways: it
 * wakes the writer for lines or closing, and close() when the writer has finished.
 */
#include "line_output.h"

namespace korvel::sim {

// writer_ is the last member declared, so the thread starts only after the mutex, queue and flags
// it uses exist.
LineOutput::LineOutput(std::FILE* out, std::size_t maxQueuedBytes)
    : out_(out), maxQueuedBytes_(maxQueuedBytes), writer_([this] { run(); }) {}

LineOutput::~LineOutput() {
    // After close() the writer is joined or detached, and nothing is left to do.
    if (!writer_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

bool LineOutput::close(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    // Waiting releases the mutex, which the writer needs to empty the queue.
    const bool finished = changed_.wait_for(lock, limit, [this] { return finished_; });
    lock.unlock();
    if (!finished) {
        writer_.detach();
        return false;
    }
    writer_.join();
    return true;
}

int LineOutput::overflow(int c) {
    if (c != traits_type::eof()) {
        const char character = static_cast<char>(c);
        take(&character, 1);
    }
    return traits_type::not_eof(c);
}

std::streamsize LineOutput::xsputn(const char* text, std::streamsize count) {
    take(text, static_cast<std::size_t>(count));
    return count;
}

// Called from the modules' thread and from the main one; a line is queued whole once it ends.
void LineOutput::take(const char* text, std::size_t count) {
    std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < count; ++k) {
        partial_ += text[k];
        if (text[k] != '\n')
            continue;
        if (queuedBytes_ + partial_.size() > maxQueuedBytes_) {
            ++dropped_;
        } else {
            queuedBytes_ += partial_.size();
            queued_.push_back(std::move(partial_));
            changed_.notify_all();
        }
        partial_.clear();
    }
}

void LineOutput::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !queued_.empty() || closing_; });
        // Tests the queue and not closing_, so lines queued before closing are still written.
        if (queued_.empty()) {
            finished_ = true;
            changed_.notify_all();
            return;
        }
        std::string line = std::move(queued_.front());
        queued_.pop_front();
        queuedBytes_ -= line.size();
        if (dropped_ > 0 && queued_.empty()) {
            line += "korvel-sim: " + std::to_string(dropped_) +
                    " lines dropped here: the output was not read in time\n";
            dropped_ = 0;
        }
        // Released for the write, which may block; otherwise take() would block with it.
        lock.unlock();
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
        lock.lock();
    }
}

} // namespace korvel::sim
