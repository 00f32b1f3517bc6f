// A simulated module on a TCP port, served from a thread of its own, that can misbehave on
// purpose so the client's error paths run over a real connection. Tests start it in-process
// on 127.0.0.1 port 0; korvel-sim serves it to users.
#pragma once

#include "device.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace korvel::sim {

enum class Fault {
    None,
    Late,          // answers after a pause
    Pieces,        // answers in two pieces with a pause between them
    Silent,        // takes the request and never answers
    CloseAtOnce,   // takes the request and closes without an answer
    Reset,         // takes the request and resets the connection
    Oversize,      // the answer followed by filler, more than 1024 bytes in all
    Exception,     // an error answer with exceptionCode
    WrongFunction, // the answer with a wrong function code in byte 0
    ShortAnswer,   // the first half of the answer, then a close
};

const char* faultName(Fault fault);
bool parseFault(const std::string& name, Fault& fault);

class Simulator {
public:
    // `trace`, when given, gets every request and answer in hex.
    explicit Simulator(std::ostream* trace = nullptr);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Listens on host:port (port 0 takes a free one) and serves until stop(). Only loopback
    // addresses are accepted. Returns false with `error` set when it cannot listen.
    bool start(const std::string& host = "127.0.0.1", int port = 0, std::string* error = nullptr);
    void stop();
    int port() const { return port_; }

    // For every following connection, or only for the next one.
    void setFault(Fault fault);
    void queueFault(Fault fault);
    void setPauseMs(int ms) { pauseMs_ = ms; }
    void setExceptionCode(std::uint8_t code) { exceptionCode_ = code; }

    // Every request as it arrived, length prefix included, one entry per connection.
    std::vector<std::vector<std::uint8_t>> received() const;
    int connections() const;
    RegisterTable registers() const;
    void setRegister(int reg, std::uint16_t value);
    int restarts() const;

private:
    void serve();
    void handle(int client);
    bool readExactly(int fd, std::uint8_t* into, std::size_t size);
    bool waitReadable(int fd, int timeoutMs);
    bool pause(int ms);
    Fault nextFault();

    std::ostream* trace_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    std::atomic<int> pauseMs_{200};
    std::atomic<std::uint8_t> exceptionCode_{kDeviceFailure};

    mutable std::mutex mutex_;
    Device device_;
    Fault fault_ = Fault::None;
    std::deque<Fault> queued_;
    std::vector<std::vector<std::uint8_t>> received_;
    int connections_ = 0;
};

} // namespace korvel::sim
