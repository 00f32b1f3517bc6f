// One request/response exchange with the device over a new TCP connection: connect, send the
// frame behind a 4-byte big-endian length prefix, wait for the answer, close. Plain sockets and
// poll(), so the window, the simulator's tests, the benchmarks and the fuzz targets share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace korvel::link {

struct Timings {
    int connectTimeoutMs = 3000;
    // The answer is awaited in at most pollCount polls of pollIntervalMs each.
    int pollCount = 3000;
    int pollIntervalMs = 10;
    // Once the first bytes of an answer that must be collected whole are in, how long the
    // rest may take.
    int collectTimeoutMs = 3000;
};

inline constexpr Timings kDeviceTimings{};

// Bytes past this many are dropped: the window's answer buffer holds no more.
inline constexpr std::size_t kAnswerCapacity = 1024;

struct Request {
    std::string host;
    int port = 0;
    std::span<const std::uint8_t> frame;
    // How many bytes make the answer whole, judged from what has arrived. Without it, the
    // answer is the first arrival.
    std::function<std::size_t(std::span<const std::uint8_t>)> wholeLength;
};

struct Hooks {
    // After the connection is made, before the request goes out.
    std::function<void()> connected;
    // After every poll that found nothing, while connecting and waiting: about every
    // pollIntervalMs of a real wait, never for an answer that is already there.
    std::function<void()> waiting;
    // Asked while waiting; true gives the exchange up at once (the window is closing).
    std::function<bool()> abandon;
};

enum class Status {
    ConnectFailed,   // no connection: bad host or port, refused, unreachable, timed out
    NothingReceived, // connected, but nothing arrived before the polls ran out or the close
    Received,        // at least one byte arrived
    IoError,         // the connection failed after the connect; `error` has the system's text
    Abandoned,       // given up because the abandon hook asked for it
};

struct Result {
    Status status = Status::ConnectFailed;
    std::vector<std::uint8_t> answer;
    std::string error;
};

Result exchange(const Request& request, const Timings& timings = kDeviceTimings,
                const Hooks& hooks = {});

} // namespace korvel::link
