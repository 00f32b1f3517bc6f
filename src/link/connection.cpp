#include "connection.h"

#include "address.h"
#include "input_rules.h"
#include "lookup.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace korvel::link {

using asio::ip::tcp;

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

Connection::Connection(Engine::Impl& engine, Waiting&& waiting)
    : engine(engine), id(waiting.id), timings(waiting.timings), host(std::move(waiting.host)),
      port(waiting.port), message(std::move(waiting.message)),
      wholeLength(std::move(waiting.wholeLength)), hooks(std::move(waiting.hooks)),
      done(std::move(waiting.done)), socket(*engine.io) {}

Connection::~Connection() {
    if (lookup.joinable())
        lookup.detach();
}

void Connection::begin() {
    phase = Phase::Resolving;
    // Armed only once there is something to wait for: most loopback connects are done at once.
    connectDeadline = Clock::now() + std::max(timings.connect, std::chrono::milliseconds::zero());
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
    // The lookup's answer is dropped when nobody waits for it any more.
    armDeadline(connectDeadline);
    try {
        lookup = startLookup(engine.io, host, std::uint16_t(port),
                             [weak = std::weak_ptr<Connection>(self)](
                                 std::optional<tcp::endpoint> endpoint, std::string why) {
                                 if (auto connection = weak.lock()) {
                                     // The thread is ending; joined, it has also given back
                                     // what the system's lookup kept for it.
                                     if (connection->lookup.joinable())
                                         connection->lookup.join();
                                     connection->resolved(endpoint, std::move(why));
                                 }
                             });
    } catch (const std::system_error& error) {
        finish(Status::ConnectFailed, error.code());
    }
}

void Connection::resolved(std::optional<tcp::endpoint> endpoint, std::string why) {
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
void Connection::connect(const tcp::endpoint& endpoint) {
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
            const auto settled = [self = shared_from_this()](asio::error_code error) {
                if (self->phase != Phase::Connecting)
                    return;
                // Connected, or failed with the reason kept here.
                PendingError pending;
                if (!error)
                    self->socket.get_option(pending, error);
                if (!error && pending.value() != 0)
                    error = asio::error_code(pending.value(), asio::error::get_system_category());
#ifdef _WIN32
                // The other wait is still pending; it must not outlive the connect.
                if (!error) {
                    asio::error_code ignored;
                    self->socket.cancel(ignored);
                }
#endif
                self->connectedOrFailed(error);
            };
            socket.async_wait(tcp::socket::wait_write, settled);
#ifdef _WIN32
            // Windows' select reports a connect that failed (refused, unreachable) as an
            // exception, never as writable: without this wait a refused connect would wait
            // out the whole connect limit.
            socket.async_wait(tcp::socket::wait_error, settled);
#endif
            return;
        }
        error.clear();
    }
    connectedOrFailed(error);
}

void Connection::connectedOrFailed(asio::error_code error) {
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

void Connection::send() {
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

void Connection::awaitAnswer() {
    phase = Phase::Waiting;
    armDeadline(timings.answer);
    read();
}

// Asio tries the receive at once and waits only when nothing is there yet: on loopback the
// answer is often in before the wait would begin, and a wait of its own costs a system call.
void Connection::read() {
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

void Connection::received(std::size_t bytes) {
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
        armDeadline(timings.collect);
    }
    read();
}

void Connection::armDeadline(std::chrono::milliseconds after) {
    armDeadline(Clock::now() + std::max(after, std::chrono::milliseconds::zero()));
}

void Connection::armDeadline(Clock::time_point at) {
    engine.arm(*this, at);
}

void Connection::expired() {
    switch (phase) {
    case Phase::Resolving:
    case Phase::Connecting: finish(Status::ConnectFailed, Detail::ConnectTimedOut); break;
    case Phase::Waiting: finish(Status::NothingReceived, Detail::Silent); break;
    case Phase::Collecting: finish(Status::Received, Detail::CollectTimedOut); break;
    case Phase::Queued:
    case Phase::Sending:
    case Phase::Done: break;
    }
}

void Connection::finish(Status status, const asio::error_code& error) {
    if (!error) {
        finish(status, Detail::None);
        return;
    }
    finish(status,
           status == Status::ConnectFailed || status == Status::IoError ? detailOf(status, error)
                                                                        : Detail::None,
           error.message());
}

void Connection::finish(Status status, Detail detail, std::string error) {
    if (phase == Phase::Done)
        return;
    phase = Phase::Done;
    asio::error_code ignored;
    socket.close(ignored);
    engine.disarm(*this);
    // A lookup still running is left to finish on its own.
    if (lookup.joinable())
        lookup.detach();
    Result result;
    result.status = status;
    result.detail = detail;
    if (status == Status::Received)
        result.answer.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    result.error = std::move(error);
    engine.isAbandoned(id, true);
    engine.finished(shared_from_this());
    if (done)
        done(std::move(result));
    engine.pump();
}

void Connection::drop() {
    phase = Phase::Done;
    asio::error_code ignored;
    socket.close(ignored);
    engine.disarm(*this);
}

} // namespace korvel::link
