#include "exchange.h"

#include "address.h"
#include "input_rules.h"

#include <asio.hpp>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace korvel::link {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

bool isOutOfSockets(const asio::error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == std::errc::too_many_files_open_in_system;
}

// The detail of a failure the system reported.
Detail detailOf(Status status, const asio::error_code& error) {
    if (status == Status::ConnectFailed) {
        if (isOutOfSockets(error))
            return Detail::OutOfSockets;
        if (error == asio::error::connection_refused)
            return Detail::ConnectRefused;
        if (error == asio::error::timed_out)
            return Detail::ConnectTimedOut;
        if (error == asio::error::network_unreachable || error == asio::error::host_unreachable)
            return Detail::Unreachable;
        return Detail::ConnectFailed;
    }
    if (error == asio::error::connection_reset)
        return Detail::ResetByPeer;
    return Detail::IoFailed;
}

} // namespace

std::optional<std::uint32_t> parseDottedQuad(const std::string& text) {
    return korvel::parseDottedQuad(text);
}

namespace {

// The reason a connect in progress failed (SO_ERROR), in the shape Asio's get_option takes.
class PendingError {
public:
    template <class Protocol> int level(const Protocol&) const { return SOL_SOCKET; }
    template <class Protocol> int name(const Protocol&) const { return SO_ERROR; }
    template <class Protocol> int* data(const Protocol&) { return &value_; }
    template <class Protocol> const int* data(const Protocol&) const { return &value_; }
    template <class Protocol> std::size_t size(const Protocol&) const { return sizeof value_; }
    template <class Protocol> void resize(const Protocol&, std::size_t) {}
    int value() const { return value_; }

private:
    int value_ = 0;
};

// A connect on a non-blocking socket: done, failed, or in progress, without waiting.
asio::error_code connectNow(tcp::socket& socket, const tcp::endpoint& endpoint) {
#ifdef _WIN32
    if (::connect(socket.native_handle(), endpoint.data(), static_cast<int>(endpoint.size())) == 0)
        return {};
    return {::WSAGetLastError(), asio::error::get_system_category()};
#else
    if (::connect(socket.native_handle(), endpoint.data(),
                  static_cast<socklen_t>(endpoint.size())) == 0)
        return {};
    return {errno, asio::error::get_system_category()};
#endif
}

} // namespace

// Each thread's loop for its single exchanges, made at the first and kept for the thread's life.
// A loop of its own costs every exchange an epoll instance, an event descriptor and a timer
// descriptor, about ten system calls in all: more than a loopback exchange itself makes.
// Lent to one exchange at a time; one started from inside another's hook gets its own.
namespace {

thread_local std::shared_ptr<asio::io_context> threadLoop;
thread_local bool threadLoopLent = false;

} // namespace

void prepareThread() {
    if (threadLoop)
        return;
    threadLoop = std::make_shared<asio::io_context>(1);
    // The loop opens its descriptors with its first timer or socket, not before.
    asio::steady_timer{*threadLoop};
}

struct Exchange;

// An exchange not yet begun: only what it needs to begin. Its socket, timers and answer buffer
// are made when it starts, so a long queue costs little.
struct Waiting {
    std::string host;
    int port = 0;
    std::vector<std::uint8_t> message; // the frame behind its length prefix
    std::function<std::size_t(std::span<const std::uint8_t>)> wholeLength;
    Hooks hooks;
    Engine::Completion done;
};

struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
    Impl(const Timings& timings, std::size_t concurrency, bool onThreadLoop = false)
        : lent(onThreadLoop && !threadLoopLent), timings(timings),
          concurrency(std::max<std::size_t>(concurrency, 1)) {
        if (lent) {
            prepareThread();
            io = threadLoop;
            threadLoopLent = true;
        } else {
            io = std::make_shared<asio::io_context>(1);
        }
    }
    ~Impl() {
        if (lent)
            threadLoopLent = false;
    }

    void launch(Waiting waiting);
    void pump();
    void finished(const std::shared_ptr<Exchange>& exchange);
    void abandonAll();

    // Shared with name lookups, which may outlive the engine.
    // `io` is the thread's loop, given back when the engine goes.
    bool lent;
    std::shared_ptr<asio::io_context> io;
    Timings timings;
    std::size_t concurrency;
    std::deque<Waiting> queued;
    std::unordered_set<std::shared_ptr<Exchange>> running;
    std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> timers;
    std::uint64_t nextTimer = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> signal{0};
    bool onSignals = false;
    bool inRun = false;
    bool pumping = false;
    int tickMs = 0;
    std::function<void()> tick;
    std::function<void()> idle;
};

// One exchange's state machine. Every asynchronous step holds a reference to it, and every
// handler first checks that the step it belongs to is still the current one.
struct Exchange : std::enable_shared_from_this<Exchange> {
    enum class Phase { Queued, Resolving, Connecting, Sending, Waiting, Collecting, Done };

    ~Exchange() {
        if (lookup.joinable())
            lookup.detach();
    }

    Exchange(Engine::Impl& engine, Waiting waiting)
        : engine(engine), host(std::move(waiting.host)), port(waiting.port),
          message(std::move(waiting.message)), wholeLength(std::move(waiting.wholeLength)),
          hooks(std::move(waiting.hooks)), done(std::move(waiting.done)), socket(*engine.io),
          deadline(*engine.io) {}

    void begin();
    void resolved(std::optional<tcp::endpoint> endpoint, std::string why);
    void connect(const tcp::endpoint& endpoint);
    void connectedOrFailed(asio::error_code error);
    void send();
    void awaitAnswer();
    void read();
    void received(std::size_t bytes);
    void armDeadline(std::chrono::milliseconds after);
    void armDeadline(Clock::time_point at);
    void finish(Status status, const asio::error_code& error = {});
    void finish(Status status, Detail detail, std::string error = {});

    Engine::Impl& engine;
    std::string host;
    int port;
    std::vector<std::uint8_t> message;
    std::function<std::size_t(std::span<const std::uint8_t>)> wholeLength;
    Hooks hooks;
    Engine::Completion done;

    Phase phase = Phase::Queued;
    tcp::socket socket;
    asio::steady_timer deadline;
    unsigned deadlineGeneration = 0;
    Clock::time_point connectDeadline;
    std::thread lookup;
    std::array<std::uint8_t, kAnswerCapacity> buffer;
    std::size_t size = 0;
};

void Exchange::begin() {
    phase = Phase::Resolving;
    // Armed only once there is something to wait for: most loopback connects are done at once.
    connectDeadline =
        Clock::now() + std::max(engine.timings.connect, std::chrono::milliseconds::zero());
    auto self = shared_from_this();
    if (host.empty() || !isValidPort(port)) {
        finish(Status::ConnectFailed, Detail::BadAddress);
        return;
    }
    if (const auto address = parseDottedQuad(host)) {
        connect(tcp::endpoint{asio::ip::address_v4(*address), std::uint16_t(port)});
        return;
    }
    // "127.1" or "0x7f.0.0.1" would be read by the system in its own ways, and "127.0.0.1x" is
    // a mistyped address: none of them is a host name, and none is ever looked up.
    if (!isHostName(host)) {
        finish(Status::ConnectFailed, Detail::BadAddress);
        return;
    }
    // The system's lookup blocks and cannot be cancelled, so it runs on a thread of its own
    // that the connect time limit need not wait for; its answer is dropped when nobody waits.
    armDeadline(connectDeadline);
    try {
        lookup = std::thread([io = engine.io, weak = std::weak_ptr<Exchange>(self), name = host,
                              port = std::uint16_t(port)] {
            // Straight to the system: a context of its own here would hold descriptors.
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            std::optional<tcp::endpoint> endpoint;
            const int failed = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
            if (failed == 0 && found != nullptr) {
                sockaddr_in address{};
                std::memcpy(&address, found->ai_addr, sizeof address);
                endpoint.emplace(asio::ip::address_v4(ntohl(address.sin_addr.s_addr)), port);
            }
            if (found != nullptr)
                ::freeaddrinfo(found);
            std::string why = failed != 0 ? ::gai_strerror(failed) : "";
            asio::post(*io, [weak, endpoint, why = std::move(why)]() mutable {
                if (auto exchange = weak.lock()) {
                    // The thread is ending; joined, it has also given back what the system's
                    // lookup kept for it.
                    if (exchange->lookup.joinable())
                        exchange->lookup.join();
                    exchange->resolved(endpoint, std::move(why));
                }
            });
        });
    } catch (const std::system_error& error) {
        finish(Status::ConnectFailed, error.code());
    }
}

void Exchange::resolved(std::optional<tcp::endpoint> endpoint, std::string why) {
    if (phase != Phase::Resolving)
        return;
    if (!endpoint) {
        finish(Status::ConnectFailed, Detail::NameNotFound, std::move(why));
        return;
    }
    connect(*endpoint);
}

// The steps below try each operation at once and wait only when it cannot complete yet: every
// system call costs, and on loopback the connect and the send are usually done at once.
void Exchange::connect(const tcp::endpoint& endpoint) {
    phase = Phase::Connecting;
    asio::error_code error;
    socket.open(tcp::v4(), error);
    if (!error)
        socket.non_blocking(true, error);
    if (error) {
        finish(Status::ConnectFailed, error);
        return;
    }
    // Asio's own connect either blocks or always waits; the system's returns at once.
    error = connectNow(socket, endpoint);
    if (error == asio::error::in_progress || error == asio::error::would_block ||
        error == asio::error::interrupted) {
        asio::error_code notYet;
        socket.remote_endpoint(notYet);
        if (notYet) {
            armDeadline(connectDeadline);
            socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](
                                                           asio::error_code error) {
                if (self->phase != Phase::Connecting)
                    return;
                // Writable: connected, or failed with the reason kept here.
                PendingError pending;
                if (!error)
                    self->socket.get_option(pending, error);
                if (!error && pending.value() != 0)
                    error = asio::error_code(pending.value(), asio::error::get_system_category());
                self->connectedOrFailed(error);
            });
            return;
        }
        error.clear();
    }
    connectedOrFailed(error);
}

void Exchange::connectedOrFailed(asio::error_code error) {
    if (error) {
        finish(Status::ConnectFailed, error);
        return;
    }
    phase = Phase::Sending;
    if (hooks.connected)
        hooks.connected();
    if (phase == Phase::Sending)
        send();
}

void Exchange::send() {
    asio::error_code error;
    const std::size_t sent = socket.write_some(asio::buffer(message), error);
    if (error && error != asio::error::would_block) {
        finish(Status::IoError, error);
        return;
    }
    if (sent == message.size()) {
        awaitAnswer();
        return;
    }
    asio::async_write(socket, asio::buffer(message.data() + sent, message.size() - sent),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                          if (self->phase != Phase::Sending)
                              return;
                          if (error)
                              self->finish(Status::IoError, error);
                          else
                              self->awaitAnswer();
                      });
}

void Exchange::awaitAnswer() {
    phase = Phase::Waiting;
    armDeadline(engine.timings.answer);
    read();
}

// Asio tries the receive at once and waits only when nothing is there yet: on loopback the
// answer is often in before the wait would begin, and a wait of its own costs a system call.
void Exchange::read() {
    if (size == buffer.size()) {
        finish(Status::Received);
        return;
    }
    socket.async_read_some(
        asio::buffer(buffer.data() + size, buffer.size() - size),
        [self = shared_from_this()](const asio::error_code& error, std::size_t bytes) {
            if (self->phase != Phase::Waiting && self->phase != Phase::Collecting)
                return;
            if (error == asio::error::eof && self->size > 0)
                self->finish(Status::Received);
            else if (error == asio::error::eof)
                self->finish(Status::NothingReceived, Detail::ClosedEmpty);
            else if (error)
                self->finish(Status::IoError, error);
            else
                self->received(bytes);
        });
}

void Exchange::received(std::size_t bytes) {
    size += bytes;
    if (!wholeLength) {
        finish(Status::Received);
        return;
    }
    if (size >= std::min(wholeLength(std::span(buffer.data(), size)), kAnswerCapacity)) {
        finish(Status::Received);
        return;
    }
    if (phase == Phase::Waiting) {
        // TCP is a stream: the first arrival need not be the whole answer.
        phase = Phase::Collecting;
        armDeadline(engine.timings.collect);
    }
    read();
}

void Exchange::armDeadline(std::chrono::milliseconds after) {
    armDeadline(Clock::now() + std::max(after, std::chrono::milliseconds::zero()));
}

void Exchange::armDeadline(Clock::time_point at) {
    const unsigned generation = ++deadlineGeneration;
    deadline.expires_at(at);
    deadline.async_wait([self = shared_from_this(), generation](const asio::error_code& error) {
        if (error || generation != self->deadlineGeneration)
            return;
        switch (self->phase) {
        case Phase::Resolving:
        case Phase::Connecting:
            self->finish(Status::ConnectFailed, Detail::ConnectTimedOut);
            break;
        case Phase::Waiting: self->finish(Status::NothingReceived, Detail::Silent); break;
        case Phase::Collecting: self->finish(Status::Received, Detail::CollectTimedOut); break;
        case Phase::Queued:
        case Phase::Sending:
        case Phase::Done: break;
        }
    });
}

void Exchange::finish(Status status, const asio::error_code& error) {
    if (!error) {
        finish(status, Detail::None);
        return;
    }
    finish(status, status == Status::ConnectFailed || status == Status::IoError
                       ? detailOf(status, error)
                       : Detail::None,
           error.message());
}

void Exchange::finish(Status status, Detail detail, std::string error) {
    if (phase == Phase::Done)
        return;
    phase = Phase::Done;
    asio::error_code ignored;
    socket.close(ignored);
    deadline.cancel();
    // A lookup still running is left to finish on its own.
    if (lookup.joinable())
        lookup.detach();
    Result result;
    result.status = status;
    result.detail = detail;
    if (status == Status::Received)
        result.answer.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    result.error = std::move(error);
    engine.finished(shared_from_this());
    if (done)
        done(std::move(result));
    engine.pump();
}

void Engine::Impl::launch(Waiting waiting) {
    auto exchange = std::make_shared<Exchange>(*this, std::move(waiting));
    running.insert(exchange);
    if (stopping)
        exchange->finish(Status::Abandoned);
    else
        exchange->begin();
}

// Exchanges begin only inside run(), so their hooks and completions are always called from
// there. An exchange that ends at once (a refused connect) pumps again from inside; the outer
// loop does that work instead of a deeper stack.
void Engine::Impl::pump() {
    if (!inRun || pumping)
        return;
    pumping = true;
    while (!queued.empty() && running.size() < concurrency) {
        Waiting next = std::move(queued.front());
        queued.pop_front();
        launch(std::move(next));
    }
    pumping = false;
}

void Engine::Impl::finished(const std::shared_ptr<Exchange>& exchange) {
    running.erase(exchange);
}

void Engine::Impl::abandonAll() {
    for (const auto& [id, timer] : timers)
        timer->cancel();
    const std::vector<std::shared_ptr<Exchange>> all(running.begin(), running.end());
    for (const auto& exchange : all)
        exchange->finish(Status::Abandoned);
    // Queued exchanges end without ever connecting, in the order they were started.
    while (!queued.empty()) {
        Waiting waiting = std::move(queued.front());
        queued.pop_front();
        if (waiting.done) {
            Result result;
            result.status = Status::Abandoned;
            waiting.done(std::move(result));
        }
    }
}

Engine::Engine(const Timings& timings, std::size_t concurrency)
    : impl_(std::make_shared<Impl>(timings, concurrency)) {}

Engine::Engine(ThreadLoop, const Timings& timings)
    : impl_(std::make_shared<Impl>(timings, 1, true)) {}

Engine::~Engine() {
    // Connections still open are closed without completions.
    for (const auto& exchange : impl_->running) {
        exchange->phase = Exchange::Phase::Done;
        asio::error_code ignored;
        exchange->socket.close(ignored);
        exchange->deadline.cancel();
    }
    impl_->running.clear();
    impl_->queued.clear();
    for (const auto& [id, timer] : impl_->timers)
        timer->cancel();
    impl_->timers.clear();
    // Handlers still queued hold their exchanges, whose sockets and timers must go before
    // the context that owns them; name lookups may keep the context itself a while longer.
    impl_->io->restart();
    impl_->io->poll();
}

void Engine::start(const Request& request, Completion done, Hooks hooks) {
    const auto length = static_cast<std::uint32_t>(request.frame.size());
    Waiting waiting{request.host, request.port, {}, request.wholeLength, std::move(hooks),
                    std::move(done)};
    waiting.message = {static_cast<std::uint8_t>(length >> 24),
                       static_cast<std::uint8_t>(length >> 16),
                       static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    waiting.message.insert(waiting.message.end(), request.frame.begin(), request.frame.end());
    impl_->queued.push_back(std::move(waiting));
    impl_->pump();
}

void Engine::run() {
    std::optional<asio::signal_set> signals;
    if (impl_->onSignals) {
        signals.emplace(*impl_->io, SIGINT, SIGTERM);
        signals->async_wait([impl = impl_.get()](const asio::error_code& error, int number) {
            if (error)
                return;
            impl->signal = number;
            impl->stopping = true;
            impl->abandonAll();
        });
    }
    std::optional<asio::steady_timer> ticker;
    std::function<void()> again;
    if (impl_->tick && impl_->tickMs > 0) {
        ticker.emplace(*impl_->io);
        again = [this, &ticker, &again] {
            ticker->expires_after(std::chrono::milliseconds(impl_->tickMs));
            ticker->async_wait([this, &again](const asio::error_code& error) {
                if (error || pending() == 0)
                    return;
                impl_->tick();
                again();
            });
        };
        again();
    }
    impl_->io->restart();
    impl_->inRun = true;
    impl_->pump();
    while (pending() > 0) {
        if (impl_->idle) {
            if (impl_->io->poll_one() > 0)
                continue;
            impl_->idle();
            if (pending() == 0)
                break;
        }
        if (impl_->io->run_one() == 0)
            break;
    }
    // A signal that came as the last work ended (one that broke off a blocked write of the
    // caller's, say) is still told.
    if (signals)
        impl_->io->poll();
    impl_->inRun = false;
    if (signals || ticker) {
        signals.reset();
        ticker.reset();
        impl_->io->restart();
        impl_->io->poll();
    }
}

std::size_t Engine::poll() {
    if (impl_->io->stopped())
        impl_->io->restart();
    impl_->inRun = true;
    impl_->pump();
    const std::size_t ran = impl_->io->poll();
    impl_->inRun = false;
    return ran;
}

void Engine::at(Clock::time_point when, std::function<void()> task) {
    const std::uint64_t id = impl_->nextTimer++;
    auto timer = std::make_shared<asio::steady_timer>(*impl_->io, when);
    impl_->timers.emplace(id, timer);
    if (impl_->stopping)
        timer->cancel();
    timer->async_wait([impl = impl_.get(), id, timer, task = std::move(task)](
                          const asio::error_code& error) {
        impl->timers.erase(id);
        if (!error && !impl->stopping)
            task();
    });
}

void Engine::onIdle(std::function<void()> idle) {
    impl_->idle = std::move(idle);
}

void Engine::onTick(int intervalMs, std::function<void()> tick) {
    impl_->tickMs = intervalMs;
    impl_->tick = std::move(tick);
}

void Engine::stop() {
    impl_->stopping = true;
    asio::post(*impl_->io, [weak = std::weak_ptr<Impl>(impl_)] {
        if (auto impl = weak.lock())
            impl->abandonAll();
    });
}

bool Engine::stopped() const {
    return impl_->stopping;
}

void Engine::stopOnSignals(bool enable) {
    impl_->onSignals = enable;
}

int Engine::stopSignal() const {
    return impl_->signal;
}

std::size_t Engine::pending() const {
    return impl_->running.size() + impl_->queued.size() + impl_->timers.size();
}

Result exchange(const Request& request, const Timings& timings, const Hooks& hooks) {
    Engine engine(Engine::ThreadLoop{}, timings);
    Result result;
    engine.start(
        request, [&result](Result outcome) { result = std::move(outcome); }, hooks);
    engine.run();
    return result;
}

std::size_t raiseOpenFileLimit() {
#ifdef _WIN32
    return 0;
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
#endif
}

} // namespace korvel::link
