#include "exchange.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace korvel::link {
namespace {

using Clock = std::chrono::steady_clock;

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void notify(const std::function<void()>& hook) {
    if (hook)
        hook();
}

// Lets the caller run its waiting hook; true when the caller then wants the exchange ended.
bool waitOrAbandon(const Hooks& hooks) {
    notify(hooks.waiting);
    return hooks.abandon && hooks.abandon();
}

// IPv4 only; names are resolved. Empty hosts and ports outside 1..65535 never connect.
std::optional<sockaddr_in> resolve(const std::string& host, int port) {
    if (host.empty() || port < 1 || port > 65535)
        return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

enum class ConnectOutcome { Connected, Failed, Abandoned };

ConnectOutcome connectWithin(const Socket& socket, const sockaddr_in& address,
                             const Timings& timings, const Hooks& hooks) {
    const int flags = ::fcntl(socket.fd(), F_GETFL, 0);
    ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return ConnectOutcome::Connected;
    if (errno != EINPROGRESS)
        return ConnectOutcome::Failed;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timings.connectTimeoutMs);
    for (;;) {
        const int left = remainingMs(deadline);
        pollfd p{socket.fd(), POLLOUT, 0};
        const int ready = ::poll(&p, 1, std::min(left, timings.pollIntervalMs));
        if (ready < 0 && errno != EINTR)
            return ConnectOutcome::Failed;
        if (ready > 0) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
            return error == 0 ? ConnectOutcome::Connected : ConnectOutcome::Failed;
        }
        if (left == 0)
            return ConnectOutcome::Failed;
        if (waitOrAbandon(hooks))
            return ConnectOutcome::Abandoned;
    }
}

// Returns 0 on success, else the errno of the failure.
int sendAll(const Socket& socket, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{socket.fd(), POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else if (sent < 0 && errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

enum class ReadOutcome { Data, Closed, Nothing, Error, Abandoned };

// One poll of up to `timeoutMs`, then one read of whatever arrived. A poll that found nothing
// lets the caller's waiting hook run.
ReadOutcome pollAndRead(const Socket& socket, int timeoutMs, std::vector<std::uint8_t>& answer,
                        int& error, const Hooks& hooks) {
    pollfd p{socket.fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return waitOrAbandon(hooks) ? ReadOutcome::Abandoned : ReadOutcome::Nothing;
    if (ready < 0) {
        error = errno;
        return ReadOutcome::Error;
    }
    std::uint8_t chunk[64 * 1024];
    const ssize_t got = ::recv(socket.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
        const auto keep =
            std::min<std::size_t>(static_cast<std::size_t>(got), kAnswerCapacity - answer.size());
        answer.insert(answer.end(), chunk, chunk + keep);
        return ReadOutcome::Data;
    }
    if (got == 0)
        return ReadOutcome::Closed;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return waitOrAbandon(hooks) ? ReadOutcome::Abandoned : ReadOutcome::Nothing;
    error = errno;
    return ReadOutcome::Error;
}

Result outcome(Status status, std::string error = {}) {
    Result result;
    result.status = status;
    result.error = std::move(error);
    return result;
}

Result ioError(int error) {
    return outcome(Status::IoError, std::strerror(error));
}

} // namespace

Result exchange(const Request& request, const Timings& timings, const Hooks& hooks) {
    const auto address = resolve(request.host, request.port);
    if (!address)
        return outcome(Status::ConnectFailed);
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0)
        return outcome(Status::ConnectFailed);
    switch (connectWithin(socket, *address, timings, hooks)) {
    case ConnectOutcome::Connected: break;
    case ConnectOutcome::Failed: return outcome(Status::ConnectFailed);
    case ConnectOutcome::Abandoned: return outcome(Status::Abandoned);
    }
    notify(hooks.connected);

    std::vector<std::uint8_t> message(4 + request.frame.size());
    const auto length = static_cast<std::uint32_t>(request.frame.size());
    message[0] = static_cast<std::uint8_t>(length >> 24);
    message[1] = static_cast<std::uint8_t>(length >> 16);
    message[2] = static_cast<std::uint8_t>(length >> 8);
    message[3] = static_cast<std::uint8_t>(length);
    std::copy(request.frame.begin(), request.frame.end(), message.begin() + 4);
    if (const int error = sendAll(socket, message))
        return ioError(error);

    Result result = outcome(Status::NothingReceived);
    int error = 0;
    for (int poll = 0; poll < timings.pollCount && result.answer.empty(); ++poll) {
        const auto outcome =
            pollAndRead(socket, timings.pollIntervalMs, result.answer, error, hooks);
        if (outcome == ReadOutcome::Error)
            return ioError(error);
        if (outcome == ReadOutcome::Abandoned)
            return Result{Status::Abandoned, {}, {}};
        if (outcome == ReadOutcome::Closed)
            break;
    }
    if (result.answer.empty())
        return result;
    result.status = Status::Received;
    if (!request.wholeLength)
        return result;

    // TCP is a stream: the first arrival need not be the whole answer.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timings.collectTimeoutMs);
    while (result.answer.size() < std::min(request.wholeLength(result.answer), kAnswerCapacity)) {
        const int left = remainingMs(deadline);
        if (left == 0)
            break;
        const auto outcome = pollAndRead(socket, std::min(left, timings.pollIntervalMs),
                                         result.answer, error, hooks);
        if (outcome == ReadOutcome::Error)
            return ioError(error);
        if (outcome == ReadOutcome::Abandoned)
            return Result{Status::Abandoned, {}, {}};
        if (outcome == ReadOutcome::Closed)
            break;
    }
    return result;
}

} // namespace korvel::link
