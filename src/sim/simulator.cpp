#include "simulator.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace korvel::sim {
namespace {

// A request longer than any frame of the protocol is not a request of this device.
constexpr std::uint32_t kMaxRequest = 4096;
// A client that connects and then says nothing is dropped after this long.
constexpr int kRequestTimeoutMs = 5000;
constexpr std::size_t kOversize = 1500;

constexpr struct {
    Fault fault;
    const char* name;
} kFaultNames[] = {
    {Fault::None, "none"},
    {Fault::Late, "late"},
    {Fault::Pieces, "pieces"},
    {Fault::Silent, "silent"},
    {Fault::CloseAtOnce, "close"},
    {Fault::Reset, "reset"},
    {Fault::Oversize, "oversize"},
    {Fault::Exception, "exception"},
    {Fault::WrongFunction, "wrong-function"},
    {Fault::ShortAnswer, "short"},
};

void sendAll(int fd, Bytes bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0 && errno != EINTR)
            return;
        if (sent > 0)
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
}

} // namespace

const char* faultName(Fault fault) {
    for (const auto& entry : kFaultNames) {
        if (entry.fault == fault)
            return entry.name;
    }
    return "?";
}

bool parseFault(const std::string& name, Fault& fault) {
    for (const auto& entry : kFaultNames) {
        if (name == entry.name) {
            fault = entry.fault;
            return true;
        }
    }
    return false;
}

Simulator::Simulator(std::ostream* trace) : trace_(trace) {}

Simulator::~Simulator() {
    stop();
}

bool Simulator::start(const std::string& host, int port, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        stop();
        return false;
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        (ntohl(address.sin_addr.s_addr) >> 24) != 127)
        return fail("the simulator listens on loopback addresses (127.x.x.x) only");
    if (port < 0 || port > 65535)
        return fail("port out of range");

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
        return fail(std::strerror(errno));
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
    return true;
}

void Simulator::stop() {
    if (wake_[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
    }
    if (thread_.joinable())
        thread_.join();
    for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void Simulator::setFault(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
}

void Simulator::queueFault(Fault fault) {
    std::lock_guard lock(mutex_);
    queued_.push_back(fault);
}

std::vector<std::vector<std::uint8_t>> Simulator::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

int Simulator::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

RegisterTable Simulator::registers() const {
    std::lock_guard lock(mutex_);
    return device_.registers;
}

void Simulator::setRegister(int reg, std::uint16_t value) {
    std::lock_guard lock(mutex_);
    device_.registers.at(static_cast<std::size_t>(reg)) = value;
}

int Simulator::restarts() const {
    std::lock_guard lock(mutex_);
    return device_.restarts;
}

Fault Simulator::nextFault() {
    std::lock_guard lock(mutex_);
    if (queued_.empty())
        return fault_;
    const Fault fault = queued_.front();
    queued_.pop_front();
    return fault;
}

// Waits for `fd` to become readable; false when stopped or timed out.
bool Simulator::waitReadable(int fd, int timeoutMs) {
    pollfd fds[] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready;
    do {
        ready = ::poll(fds, 2, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && !(fds[1].revents & POLLIN);
}

bool Simulator::pause(int ms) {
    pollfd wake{wake_[0], POLLIN, 0};
    return ::poll(&wake, 1, ms) == 0;
}

bool Simulator::readExactly(int fd, std::uint8_t* into, std::size_t size) {
    while (size > 0) {
        if (!waitReadable(fd, kRequestTimeoutMs))
            return false;
        const ssize_t got = ::recv(fd, into, size, 0);
        if (got <= 0)
            return false;
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

void Simulator::serve() {
    for (;;) {
        if (!waitReadable(listener_, -1))
            return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        handle(client);
    }
}

void Simulator::handle(int client) {
    const Fault fault = nextFault();
    std::uint8_t prefix[4];
    std::vector<std::uint8_t> request;
    if (readExactly(client, prefix, sizeof prefix)) {
        const std::uint32_t size =
            std::uint32_t{prefix[0]} << 24 | prefix[1] << 16 | prefix[2] << 8 | prefix[3];
        request.assign(prefix, prefix + 4);
        request.resize(4 + std::min(size, kMaxRequest));
        if (size > kMaxRequest || !readExactly(client, request.data() + 4, size))
            request.resize(4);
    }
    Frame answer;
    {
        std::lock_guard lock(mutex_);
        ++connections_;
        received_.push_back(request);
        if (request.size() > 4)
            answer = device_.answer(Bytes(request).subspan(4));
    }
    if (request.size() <= 4) {
        ::close(client);
        return;
    }
    if (trace_)
        *trace_ << "request: " << hexDump(Bytes(request).subspan(4)) << "(" << faultName(fault)
                << ")" << std::endl;

    switch (fault) {
    case Fault::None: break;
    case Fault::Late:
        if (!pause(pauseMs_))
            answer.clear();
        break;
    case Fault::Pieces: {
        const std::size_t half = std::max<std::size_t>(1, answer.size() / 2);
        sendAll(client, Bytes(answer).first(half));
        if (!pause(pauseMs_))
            answer.clear();
        answer.erase(answer.begin(),
                     answer.begin() + static_cast<std::ptrdiff_t>(std::min(half, answer.size())));
        break;
    }
    case Fault::Silent:
        // Hold the connection until the client gives up.
        while (waitReadable(client, -1)) {
            std::uint8_t sink[256];
            if (::recv(client, sink, sizeof sink, 0) <= 0)
                break;
        }
        answer.clear();
        break;
    case Fault::CloseAtOnce: answer.clear(); break;
    case Fault::Reset: {
        const linger abort{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        answer.clear();
        break;
    }
    case Fault::Oversize: answer.resize(kOversize, 0xEE); break;
    case Fault::Exception: answer = exceptionAnswer(request[4], exceptionCode_); break;
    case Fault::WrongFunction: answer[0] = static_cast<std::uint8_t>(answer[0] + 1); break;
    case Fault::ShortAnswer: answer.resize(std::max<std::size_t>(1, answer.size() / 2)); break;
    }
    if (!answer.empty()) {
        sendAll(client, answer);
        if (trace_)
            *trace_ << "answer:  " << hexDump(answer) << std::endl;
    }
    ::close(client);
}

} // namespace korvel::sim
