#include "modbus_server.h"

#include "modbus_pdu.h"

#include <deque>
#include <utility>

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
        client::Scheduler::JobId job = 0; // while its module is asked
        std::vector<std::uint8_t> adu;
    };

    Connection(ModbusServer& server, tcp::socket socket, asio::ip::address address,
               std::string peer)
        : server(server), socket(std::move(socket)), idle(server.io_), frame(server.io_),
          address(std::move(address)), peer(std::move(peer)) {}

    void start() {
        armIdle();
        read();
    }

    void read() {
        if (reading || closed || quiet || peerDone || slots.size() >= kPipelineDepth)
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
        if (error == asio::error::eof)
            return peerClosed();
        if (error)
            return close(error.message());
        if (quiet)
            return finishQuiet();
        input.insert(input.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (parse())
            read();
    }

    // Takes every whole request buffered, as far as the pipeline allows: those read past it
    // wait here until answers have gone out. False when the connection was closed.
    bool parse() {
        std::size_t used = 0;
        while (input.size() - used >= kHeaderSize && slots.size() < kPipelineDepth) {
            const std::uint8_t* header = input.data() + used;
            const int protocol = header[2] << 8 | header[3];
            const int length = header[4] << 8 | header[5];
            if (protocol != 0 || length < kMinLength || length > kMaxLength) {
                close("malformed MBAP header (protocol " + std::to_string(protocol) +
                          ", length " + std::to_string(length) + ")",
                      "a malformed header");
                return false;
            }
            const std::size_t whole = 6 + static_cast<std::size_t>(length);
            if (input.size() - used < whole)
                break;
            request(std::span<const std::uint8_t>(header, whole));
            used += whole;
            if (closed)
                return false;
        }
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used));
        // A request begun must be whole within the frame limit, counted from when it began.
        const bool partial = !input.empty() && slots.size() < kPipelineDepth && !peerDone;
        if (!partial)
            disarmFrame();
        else if (!frameArmed || used > 0)
            armFrame();
        return true;
    }

    void request(std::span<const std::uint8_t> adu) {
        const auto arrived = std::chrono::steady_clock::now();
        armIdle();
        auto slot = std::make_shared<Slot>();
        slots.push_back(slot);
        // The answer's header: the transaction id and unit echoed, the length filled in later.
        slot->adu.assign(adu.begin(), adu.begin() + kHeaderSize);
        const int unit = adu[6];
        const std::span<const std::uint8_t> pdu = adu.subspan(kHeaderSize);
        const std::uint8_t function = pdu[0];
        // Only built when asked for: every request would pay for it.
        if (server.log_.verbose())
            server.log_.detail(peer + " unit " + std::to_string(unit) + " > " + hexDump(pdu));
        const Module* module = byUnit(*server.modules_, unit);
        if (!module)
            return answer(slot, exceptionAnswer(function, kPathUnavailable));
        auto built = commandFor(pdu, server.options_.readOnly);
        if (const auto* refused = std::get_if<ExceptionCode>(&built))
            return answer(slot, exceptionAnswer(function, *refused));
        auto command =
            std::make_shared<client::Command>(std::move(std::get<client::Command>(built)));
        client::JobOptions options;
        options.deadline = arrived + server.options_.requestLimit;
        // A refusal as busy comes back before submit() returns: the slot is already in line,
        // so an answer at once takes its place like any other.
        const auto job = server.scheduler_.submit(
            module->target, *command,
            [weak = weak_from_this(), slot, command](client::JobResult result) {
                slot->job = 0;
                if (auto self = weak.lock())
                    self->answer(slot, answerFor(*command, result));
            },
            options);
        if (!slot->ready)
            slot->job = job;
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
                              // Room in the pipeline again: requests read past it go first.
                              if (self->parse())
                                  self->read();
                          });
    }

    // A client that has sent its last request (a half-close) still gets every answer.
    void peerClosed() {
        peerDone = true;
        if (!parse())
            return;
        finishQuiet();
    }

    // A client that sends nothing, or reads nothing we send, for the idle limit is let go;
    // one waiting for its modules is not. Activity only moves the mark: the timer, set again
    // for every request, would cost a cancelled wait and a new one each time. Bytes of a request
    // not yet whole are no activity: a client dripping them is let go by the frame limit.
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
            if (self->writing)
                self->close("not reading its answers", "not reading its answers");
            else
                self->close("idle");
        });
    }

    void armFrame() {
        frameArmed = true;
        // Setting it anew ends the wait already set, whose handler then sees the error.
        frame.expires_after(kFrameLimit);
        frame.async_wait([weak = weak_from_this()](asio::error_code error) {
            auto self = weak.lock();
            if (error || !self || self->closed)
                return;
            self->frameArmed = false;
            self->close("a request not whole within " + std::to_string(kFrameLimit.count()) +
                            " ms",
                        "a request sent too slowly");
        });
    }

    void disarmFrame() {
        if (!frameArmed)
            return;
        frameArmed = false;
        frame.cancel();
    }

    // Once stopping, or once the client has half-closed, the connection ends when its last
    // answer has gone out.
    void finishQuiet() {
        if ((quiet || peerDone) && slots.empty() && !writing)
            close(quiet ? "the gateway is stopping" : "closed by the client");
    }

    bool idleNow() const { return slots.empty() && !writing && !closed; }

    // `notice` names the kind of a close worth an operator's eye; the others are ordinary and
    // logged only with --verbose.
    void close(const std::string& why, const std::string& notice = {}) {
        if (closed)
            return;
        closed = true;
        if (notice.empty())
            server.log_.detail("Modbus client " + peer + " let go: " + why);
        else
            server.notices_.notice(notice, "Modbus client " + peer + " let go: " + why);
        // Requests still waiting for their module are given up: nobody is left to answer.
        for (const auto& slot : slots)
            if (slot->job != 0)
                server.scheduler_.cancel(std::exchange(slot->job, 0));
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        idle.cancel();
        frame.cancel();
        server.connections_.erase(shared_from_this());
    }

    ModbusServer& server;
    tcp::socket socket;
    asio::steady_timer idle, frame;
    asio::ip::address address;
    std::string peer;
    std::array<std::uint8_t, 1024> chunk{};
    std::vector<std::uint8_t> input, output, sending;
    std::deque<std::shared_ptr<Slot>> slots;
    std::chrono::steady_clock::time_point lastActive;
    bool reading = false, writing = false, closed = false, quiet = false, idleWaiting = false,
         frameArmed = false, peerDone = false;
};

ModbusServer::ModbusServer(asio::io_context& io, client::Scheduler& scheduler,
                           SharedModules modules, ServerOptions options, const Log& log)
    : io_(io), scheduler_(scheduler), modules_(std::move(modules)), options_(std::move(options)),
      log_(log), acceptor_(io), notices_(io, log, "Modbus") {}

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
        if (!error)
            admit(std::move(socket));
        else
            // Out of descriptors, say: go on accepting once the moment has passed.
            notices_.notice("accept failed", std::string("Modbus accept failed: ") + error.message());
        accept();
    });
}

void ModbusServer::admit(tcp::socket socket) {
    asio::error_code ignored;
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    const std::string peer = nameOf(remote);
    const auto address = ipv4Of(remote.address());
    bool allowed = false;
    for (const AddressBlock& block : options_.allow)
        allowed = allowed || (address && block.contains(*address));
    if (!allowed) {
        notices_.notice("not in the allow list", "Modbus client " + peer + " refused: not in the allow list");
        socket.close(ignored);
        return;
    }
    if (connections_.size() >= options_.maxClients && !makeRoom(remote.address())) {
        notices_.notice("clients all busy", "Modbus client " + peer + " refused: " +
                                       std::to_string(options_.maxClients) +
                                       " clients already, each waiting for an answer");
        socket.close(ignored);
        return;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection =
        std::make_shared<Connection>(*this, std::move(socket), remote.address(), peer);
    connections_.insert(connection);
    log_.detail("Modbus client " + peer + " connected");
    connection->start();
}

// A full gateway lets an idle client go (one waiting for no answer) so that a PLC always gets
// in, however many connections others leave open: the longest idle of the address holding the
// most connections, and never one of an address holding fewer than the newcomer's, so that one
// host opening connections again and again pushes out only its own.
bool ModbusServer::makeRoom(const asio::ip::address& newcomer) {
    std::map<asio::ip::address, std::size_t> held;
    for (const auto& connection : connections_)
        ++held[connection->address];
    const std::size_t own = held[newcomer];
    std::shared_ptr<Connection> longest;
    std::size_t most = 0;
    for (const auto& connection : connections_) {
        const std::size_t count = held[connection->address];
        if (!connection->idleNow() || count < own)
            continue;
        if (!longest || count > most ||
            (count == most && connection->lastActive < longest->lastActive)) {
            longest = connection;
            most = count;
        }
    }
    if (!longest)
        return false;
    longest->close("the longest idle of " + std::to_string(options_.maxClients) +
                       " clients, to make room for a new one",
                   "let go to make room");
    return true;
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
    notices_.flush();
    const auto all = connections_;
    for (const auto& connection : all)
        connection->close("the gateway is stopping");
}

} // namespace korvel::gateway
