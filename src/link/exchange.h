// Request/response exchanges with the device, each over a new TCP connection: connect, send the
// frame behind a 4-byte big-endian length prefix, wait for the answer, close. One engine runs any
// number of them at once in the calling thread; the window's single exchange is the case of one.
// Built on standalone Asio, so the same code speaks Winsock on Windows. Front ends reach it
// through the client layer's Session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace asio {
class io_context;
}

namespace korvel::link {

// The device's limits. The original tool awaited the answer for 3000 polls of 10 ms: 30 s.
inline constexpr std::chrono::milliseconds kDeviceConnectLimit{3000};
inline constexpr std::chrono::milliseconds kDeviceAnswerLimit{30000};
inline constexpr std::chrono::milliseconds kDeviceCollectLimit{3000};

struct Timings {
    std::chrono::milliseconds connect = kDeviceConnectLimit;
    // From the request gone out until the first bytes of the answer.
    std::chrono::milliseconds answer = kDeviceAnswerLimit;
    // Once the first bytes of an answer that must be collected whole are in, how long the
    // rest may take.
    std::chrono::milliseconds collect = kDeviceCollectLimit;
};

inline constexpr Timings kDeviceTimings{};

// Bytes past this many are dropped: the window's answer buffer holds no more.
inline constexpr std::size_t kAnswerCapacity = 1024;

// Exchanges in flight at once unless the caller asks for another number.
inline constexpr std::size_t kDefaultConcurrency = 512;

struct Request {
    std::string host;
    int port = 0;
    std::span<const std::uint8_t> frame;
    // How many bytes make the answer whole, judged from what has arrived. Without it, the
    // answer is the first arrival.
    std::function<std::size_t(std::span<const std::uint8_t>)> wholeLength;
    // This exchange's limits in place of the engine's.
    std::optional<Timings> timings = std::nullopt;
};

struct Hooks {
    // After the connection is made, before the request goes out.
    std::function<void()> connected = {};
};

enum class Status {
    ConnectFailed,   // no connection: bad host or port, refused, unreachable, timed out
    NothingReceived, // connected, but nothing arrived before the answer time limit or the close
    Received,        // at least one byte arrived
    IoError,         // the connection failed after the connect; `error` has the system's text
    Abandoned,       // ended by Engine::stop()
};

// Why an exchange ended as it did, finer than its status: for a caller that tells the user what
// to do about it (check the address, the cable, the module, the open-files limit).
enum class Detail {
    None,
    // Before the connection.
    BadAddress,      // neither an address nor a host name, or no port 1..65535: nothing looked up
    NameNotFound,    // the lookup found no IPv4 address for the name
    ConnectRefused,  // nothing listens there
    ConnectTimedOut, // no connection (nor lookup) within the connect limit
    Unreachable,     // the system knows no way to the address
    OutOfSockets,    // the system refused another socket (too many open files)
    ConnectFailed,   // another reason the system gives
    // After it.
    ResetByPeer,     // the module reset the connection
    ClosedEmpty,     // the module closed the connection before sending anything
    Silent,          // nothing arrived within the answer limit
    CollectTimedOut, // the first bytes arrived, the rest not within the collect limit
    IoFailed,        // another failure of the connection the system gives
};

struct Result {
    Status status = Status::ConnectFailed;
    Detail detail = Detail::None;
    std::vector<std::uint8_t> answer;
    // The system's text where there is one: its errno text, or the lookup's.
    std::string error;
};

// Many exchanges at once in the thread that calls run(): at most `concurrency` in flight, the
// rest queued in the order they were started. Completions are called from run(), one at a time;
// they may start more exchanges.
class Engine {
public:
    using Completion = std::function<void(Result)>;

    explicit Engine(const Timings& timings = kDeviceTimings,
                    std::size_t concurrency = kDefaultConcurrency);
    // An engine on a context its caller runs, beside the caller's own work (a server's sockets,
    // say), so that nothing crosses threads: exchanges begin at once when started, and hooks
    // and completions are called from that context's handlers. Everything but stop() is called
    // from the thread that runs it; run() returns at once, and poll() runs nothing of the
    // context but completes as Abandoned, at once, what stop() ended. The context must outlive
    // the engine; once the engine is gone, its handlers still there end without calling back.
    Engine(std::shared_ptr<asio::io_context> context, const Timings& timings = kDeviceTimings,
           std::size_t concurrency = kDefaultConcurrency);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Copies the request (its frame too). Call from the thread that runs the engine. The
    // exchange begins inside run(): at once when started from a completion or hook. Returns
    // the exchange's number for abandon().
    std::uint64_t start(const Request& request, Completion done, Hooks hooks = {});

    // Safe from any thread: exchange `id` completes as Abandoned, as stop() ends them all,
    // unless it has completed already; one not yet begun never begins. The others go on.
    void abandon(std::uint64_t id);

    // Safe from any thread: calls `task` from run() or poll() soon, as a completion is called
    // (it may start exchanges). Not counted as pending; stop() drops it uncalled.
    void post(std::function<void()> task);

    // Calls `task` from run() or poll() at `when`; pending until then. stop() drops it uncalled.
    void at(std::chrono::steady_clock::time_point when, std::function<void()> task);

    // While run() runs, `idle` is called whenever nothing is ready and it is about to wait
    // (to hand on output gathered meanwhile, say).
    void onIdle(std::function<void()> idle);

    // While run() runs, `tick` is called about every `intervalMs` (a progress line, say).
    void onTick(int intervalMs, std::function<void()> tick);

    // Runs until every exchange started (queued ones included) has completed, or stop().
    void run();

    // Runs what is ready now without waiting, for a caller with an event loop of its own that
    // calls it again soon; returns how many handlers ran.
    std::size_t poll();

    // Closes every exchange in flight and drops the queued ones; each completes as Abandoned,
    // as do exchanges started afterwards. Safe from any thread.
    void stop();
    bool stopped() const;

    // While run() runs, SIGINT and SIGTERM call stop() instead of ending the process.
    void stopOnSignals(bool enable = true);
    // The signal that stopped the engine, or 0.
    int stopSignal() const;

    // Exchanges in flight and queued.
    std::size_t pending() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace korvel::link
