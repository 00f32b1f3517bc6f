// korvelctl's standard output: gathered between flushes into one system call (a run flushes
// whenever it is about to wait, so lines still come as modules finish). A reader that has gone
// (a closed pipe) is a failure with the system's reason; a signal that arrives while the reader
// is not reading ends the write and drops whatever comes after, so that Ctrl+C is not held up
// by a full pipe.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace korvel::cli {

class Output {
public:
    Output() = default;
    ~Output() { flush(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // False once stdout has failed or been given up.
    bool write(std::string_view text);
    bool flush();
    bool failed() const { return error_ != 0; }
    bool interrupted() const { return interrupted_; }
    int error() const { return error_; }
    // From any thread, as a signal would: from now on a write that would wait for the reader
    // ends as interrupted instead.
    void abandon() { abandoned_ = true; }

private:
    std::string pending_;
    std::atomic<bool> abandoned_ = false;
    int error_ = 0;
    bool interrupted_ = false;
};

} // namespace korvel::cli
