// The simulator's printed requests and answers, for an output that nobody may be reading: a
// pipe into a pager that is not scrolled fills up, and a write into it waits. Lines go to a
// thread of their own, so only that thread waits, never the modules; past a bound the newest
// lines are dropped, and how many is said once the output moves again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

namespace korvel::sim {

class LineOutput : public std::streambuf {
public:
    explicit LineOutput(std::FILE* out, std::size_t maxQueuedBytes = 4 << 20);
    // Call close() first; a writer it had to leave running needs this object to the end.
    ~LineOutput() override;
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    // Writes what is queued, giving the output up to `limit`. False when the output is stuck:
    // the writer is then still waiting on it, and this object and the output's stream must
    // stay as they are until the process ends without flushing (std::_Exit).
    bool close(std::chrono::milliseconds limit);

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;

private:
    void take(const char* text, std::size_t count);
    void run();

    std::FILE* out_;
    std::size_t maxQueuedBytes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string partial_;
    std::deque<std::string> queued_;
    std::size_t queuedBytes_ = 0;
    std::size_t dropped_ = 0;
    bool closing_ = false;
    bool finished_ = false;
    std::thread writer_;
};

} // namespace korvel::sim
