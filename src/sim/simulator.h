// Simulated modules on TCP, one per loopback address, served together from one thread of their
// own, that can misbehave on purpose so the client's error paths run over real connections.
// Tests start it in-process on 127.0.0.1 port 0 (or a fleet on 127.0.1.x); korvel-sim serves it
// to users. Every connection is served at once: a client that holds one open delays no one.
#pragma once

#include "device.h"
#include "expected.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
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
std::vector<std::string> faultNames();

// How many requests each module keeps for received() unless a test asks for more: the most
// recent ones.
inline constexpr std::size_t kRecordLimit = 64;

// One simulated module at one address: its registers, its behaviour and its record.
class Module {
public:
    explicit Module(std::string host) : host_(std::move(host)) {}
    const std::string& host() const { return host_; }

    // For every following connection, or only for the next one.
    void setFault(Fault fault);
    void queueFault(Fault fault);
    Fault fault() const;

    // The last recordLimit() requests as they arrived, length prefix included, one entry per
    // connection, oldest first.
    std::vector<std::vector<std::uint8_t>> received() const;
    void setRecordLimit(std::size_t limit);
    int connections() const;
    RegisterTable registers() const;
    void setRegister(int reg, std::uint16_t value);
    int restarts() const;

    // Used by the server: the fault for a new connection, and a request's record and answer.
    Fault nextFault();
    Frame answer(const std::vector<std::uint8_t>& request);

private:
    std::string host_;
    mutable std::mutex mutex_;
    Device device_;
    Fault fault_ = Fault::None;
    std::deque<Fault> queued_;
    std::deque<std::vector<std::uint8_t>> received_;
    std::size_t recordLimit_ = kRecordLimit;
    int connections_ = 0;
};

// Every address of a range "127.0.1.1-127.0.4.232", a block, a single address, or a comma list
// of them, read as korvelctl reads -H; loopback only, without ports of their own.
Expected<std::vector<std::string>> parseHosts(std::string_view text);

// The indices of `percent` % of `count` modules (rounded to the nearest), chosen by `seed`:
// the same on every platform for the same arguments. In increasing order.
std::vector<std::size_t> chooseShare(std::size_t count, double percent, std::uint32_t seed);

// The system's text for a failure to start, with what to do when the process ran out of
// descriptors.
std::string startError(const std::error_code& error);

class Simulator {
public:
    // `trace`, when given, gets every request and answer in hex.
    explicit Simulator(std::ostream* trace = nullptr);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // One module on host:port (port 0 takes a free one), served until stop(). Only loopback
    // addresses are accepted. Returns false with `error` set when it cannot listen, also when
    // the process has too few descriptors left for its event loop.
    bool start(const std::string& host = "127.0.0.1", int port = 0, std::string* error = nullptr);
    // A module on each of `hosts`, all on one port (port 0: a free one, the same for all).
    bool start(const std::vector<std::string>& hosts, int port, std::string* error = nullptr);
    void stop();
    int port() const { return port_; }

    std::size_t size() const { return modules_.size(); }
    Module& module(std::size_t index) { return *modules_.at(index); }
    const Module& module(std::size_t index) const { return *modules_.at(index); }
    // Gives `fault` to a share of the modules chosen by `seed` (see chooseShare); returns them.
    std::vector<std::size_t> setFaultShare(Fault fault, double percent, std::uint32_t seed);

    // The pauses of Late and Pieces and the code of Exception answers, for every module.
    void setPauseMs(int ms) { pauseMs_ = ms; }
    void setExceptionCode(std::uint8_t code) { exceptionCode_ = code; }

    // The first module's, for the one-module simulator.
    void setFault(Fault fault) { module(0).setFault(fault); }
    void queueFault(Fault fault) { module(0).queueFault(fault); }
    std::vector<std::vector<std::uint8_t>> received() const { return module(0).received(); }
    void setRecordLimit(std::size_t limit) { module(0).setRecordLimit(limit); }
    int connections() const { return module(0).connections(); }
    RegisterTable registers() const { return module(0).registers(); }
    void setRegister(int reg, std::uint16_t value) { module(0).setRegister(reg, value); }
    int restarts() const { return module(0).restarts(); }

    struct Server;

private:
    std::ostream* trace_;
    int port_ = 0;
    std::atomic<int> pauseMs_{200};
    std::atomic<std::uint8_t> exceptionCode_{kDeviceFailure};
    std::vector<std::unique_ptr<Module>> modules_;
    std::shared_ptr<Server> server_;
};

} // namespace korvel::sim
