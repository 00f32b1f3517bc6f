#include "modbus_server.h"

#include "modbus_pdu.h"

#include <deque>

namespace korvel::gateway {
namespace {

using asio::ip::tcp;

constexpr std::size_t kHeaderSize = 7; // transaction, protocol, length, unit
constexpr int kMinLength = 2;          // the unit and a function code
constexpr int kMaxLength = 254;        // the unit and a PDU of at most 253 bytes

std::string nameOf(const tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

std::optional<std::uint32_t> ipv4Of(const asio::ip::address& address) {
    if (address.is_v4())
        return address.to_v4().to_uint();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_uint();
    return std::nullopt;
}

} // namespace

struct ModbusServer::Connection : std::enable_shared_from_this<Connection> {
    struct Slot {
        bool ready = false;
        std::vector<std::uint8_t> adu;
    };

    Connection(ModbusServer& server, tcp::socket socket, std::string peer)
        : server(server), socket(std::move(socket)), idle(server.io_), peer(std::move(peer)) {}

    void start() {
        armIdle();
        read();
    }

    void read() {
        if (reading || closed || quiet || slots.size() >= kPipelineDepth)
            return;
        reading = true;
        socket.async_read_some(asio::buffer(chunk),
                               [self = shared_from_this()](asio::error_code error, std::size_t n) {
                                   self->reading = false;
                                   self->received(error, n);
                               });
    }

    void received(asio::error_code error, std::size_t n) {
        if (closed)
            return;
        if (error) {
            close(error == asio::error::eof ? "closed by the client" : error.message());
            return;
        }
        if (quiet)
            return finishQuiet();
        armIdle();
        input.insert(input.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        while (input.size() >= kHeaderSize && slots.size() < kPipelineDepth) {
            const int protocol = input[2] << 8 | input[3];
            const int length = input[4] << 8 | input[5];
            if (protocol != 0 || length < kMinLength || length > kMaxLength) {
                close("malformed MBAP header (protocol " + std::to_string(protocol) + ", length " +
                      std::to_string(length) + ")");
                return;
            }
            const std::size_t whole = 6 + static_cast<std::size_t>(length);
            if (input.size() < whole)
                break;
            std::vector<std::uint8_t> adu(input.begin(),
                                          input.begin() + static_cast<std::ptrdiff_t>(whole));
            input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(whole));
            request(std::move(adu));
        }
        read();
    }

    void request(std::vector<std::uint8_t> adu) {
        auto slot = std::make_shared<Slot>();
        slots.push_back(slot);
        // The answer's header: the transaction id and unit echoed, the length filled in later.
        slot->adu.assign(adu.begin(), adu.begin() + kHeaderSize);
        const int unit = adu[6];
        const std::span<const std::uint8_t> pdu(adu.data() + kHeaderSize, adu.size() - kHeaderSize);
        const std::uint8_t function = pdu[0];
        // Only built when asked for: every request would pay for it.
        if (server.log_.verbose())
            server.log_.detail(peer + " unit " + std::to_string(unit) + " > " + hexDump(pdu));
        const Module* module = byUnit(*server.modules_, unit);
        if (!module)
            return answer(slot, exceptionAnswer(function, kPathUnavailable));
        auto built = commandFor(pdu, server.options_.readOnly);
        if (const auto* refused = std::get_if<Exception>(&built))
            return answer(slot, exceptionAnswer(function, *refused));
        auto command =
            std::make_shared<client::Command>(std::move(std::get<client::Command>(built)));
        // The runner calls back on this thread, perhaps before submit() returns: the slot is
        // already in line, so an answer at once takes its place like any other.
        server.runner_.submit(module->target, *command,
                              [weak = weak_from_this(), slot, command](Runner::Result result) {
                                  auto self = weak.lock();
                                  if (!self)
                                      return;
                                  self->answer(slot, result.busy
                                                         ? exceptionAnswer(
                                                               static_cast<std::uint8_t>(
                                                                   command->function()),
                                                               kServerBusy)
                                                         : answerFor(*command, result.outcome));
                              });
    }

    void answer(const std::shared_ptr<Slot>& slot, Pdu pdu) {
        if (closed)
            return;
        const std::size_t length = pdu.size() + 1;
        slot->adu[4] = static_cast<std::uint8_t>(length >> 8);
        slot->adu[5] = static_cast<std::uint8_t>(length);
        if (server.log_.verbose())
            server.log_.detail(peer + " unit " + std::to_string(slot->adu[6]) + " < " +
                               hexDump(pdu));
        slot->adu.insert(slot->adu.end(), pdu.begin(), pdu.end());
        slot->ready = true;
        flush();
    }

    // Answers go out in the order their requests came, whatever order the modules answer in.
    void flush() {
        if (writing || closed)
            return;
        while (!slots.empty() && slots.front()->ready) {
            output.insert(output.end(), slots.front()->adu.begin(), slots.front()->adu.end());
            slots.pop_front();
        }
        if (output.empty()) {
            finishQuiet();
            return;
        }
        writing = true;
        sending.swap(output);
        asio::async_write(socket, asio::buffer(sending),
                          [self = shared_from_this()](asio::error_code error, std::size_t) {
                              self->writing = false;
                              self->sending.clear();
                              if (self->closed)
                                  return;
                              if (error)
                                  return self->close(error.message());
                              self->armIdle();
                              self->flush();
                              self->read();
                          });
    }

    // A client that sends nothing, or reads nothing we send, for the idle limit is let go;
    // one waiting for its modules is not. Activity only moves the mark: the timer, set again
    // for every request, would cost a cancelled wait and a new one each time.
    void armIdle() {
        lastActive = std::chrono::steady_clock::now();
        if (!idleWaiting)
            awaitIdle(lastActive + server.options_.idleLimit);
    }

    void awaitIdle(std::chrono::steady_clock::time_point at) {
        idleWaiting = true;
        idle.expires_at(at);
        idle.async_wait([weak = weak_from_this()](asio::error_code error) {
            auto self = weak.lock();
            if (error || !self || self->closed)
                return;
            self->idleWaiting = false;
            const auto due = self->lastActive + self->server.options_.idleLimit;
            if (std::chrono::steady_clock::now() < due)
                return self->awaitIdle(due);
            if (!self->writing && !self->slots.empty())
                return self->armIdle();
            self->close(self->writing ? "not reading its answers" : "idle");
        });
    }

    void finishQuiet() {
        if (quiet && slots.empty() && !writing)
            close("the gateway is stopping");
    }

    void close(const std::string& why) {
        if (closed)
            return;
        closed = true;
        server.log_.line("Modbus client " + peer + " let go: " + why);
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        idle.cancel();
        server.connections_.erase(shared_from_this());
    }

    ModbusServer& server;
    tcp::socket socket;
    asio::steady_timer idle;
    std::string peer;
    std::array<std::uint8_t, 1024> chunk{};
    std::vector<std::uint8_t> input, output, sending;
    std::deque<std::shared_ptr<Slot>> slots;
    std::chrono::steady_clock::time_point lastActive;
    bool reading = false, writing = false, closed = false, quiet = false, idleWaiting = false;
};

ModbusServer::ModbusServer(asio::io_context& io, Runner& runner, SharedModules modules,
                           ServerOptions options, const Log& log)
    : io_(io), runner_(runner), modules_(std::move(modules)), options_(std::move(options)),
      log_(log), acceptor_(io) {}

ModbusServer::~ModbusServer() {
    closeAll();
}

bool ModbusServer::listen(std::string& error) {
    asio::error_code failure;
    acceptor_.open(options_.listen.protocol(), failure);
    if (!failure)
        acceptor_.set_option(tcp::acceptor::reuse_address(true), failure);
    if (!failure)
        acceptor_.bind(options_.listen, failure);
    if (!failure)
        acceptor_.listen(asio::socket_base::max_listen_connections, failure);
    if (failure) {
        error = nameOf(options_.listen) + ": " + failure.message();
        asio::error_code ignored;
        acceptor_.close(ignored);
        return false;
    }
    log_.line("Modbus TCP on " + nameOf(endpoint()));
    accept();
    return true;
}

tcp::endpoint ModbusServer::endpoint() const {
    asio::error_code ignored;
    return acceptor_.local_endpoint(ignored);
}

void ModbusServer::accept() {
    acceptor_.async_accept([this](asio::error_code error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !acceptor_.is_open())
            return;
        if (!error) {
            asio::error_code ignored;
            const tcp::endpoint remote = socket.remote_endpoint(ignored);
            const std::string peer = nameOf(remote);
            const auto address = ipv4Of(remote.address());
            bool allowed = false;
            for (const AddressBlock& block : options_.allow)
                allowed = allowed || (address && block.contains(*address));
            if (!allowed) {
                log_.line("Modbus client " + peer + " refused: not in the allow list");
                socket.close(ignored);
            } else if (connections_.size() >= options_.maxClients) {
                log_.line("Modbus client " + peer +
                          " refused: " + std::to_string(options_.maxClients) + " clients already");
                socket.close(ignored);
            } else {
                socket.set_option(tcp::no_delay(true), ignored);
                auto connection = std::make_shared<Connection>(*this, std::move(socket), peer);
                connections_.insert(connection);
                log_.detail("Modbus client " + peer + " connected");
                connection->start();
            }
        } else {
            // Out of descriptors, say: go on accepting once the moment has passed.
            log_.line(std::string("Modbus accept failed: ") + error.message());
        }
        accept();
    });
}

void ModbusServer::setModules(SharedModules modules) {
    modules_ = std::move(modules);
}

void ModbusServer::quiesce() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    const auto all = connections_;
    for (const auto& connection : all) {
        connection->quiet = true;
        connection->finishQuiet();
    }
}

std::size_t ModbusServer::unanswered() const {
    std::size_t count = 0;
    for (const auto& connection : connections_)
        count += connection->slots.empty() && !connection->writing ? 0 : 1;
    return count;
}

void ModbusServer::closeAll() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    const auto all = connections_;
    for (const auto& connection : all)
        connection->close("the gateway is stopping");
}

} // namespace korvel::gateway
