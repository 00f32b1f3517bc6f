/*
 * Binds a listening socket for each loopback address and answers requests there as a device would,
 * or spoils the answer with a chosen fault. start() checks the addresses, opens the acceptors and
 * hands them to one io_context thread. There accept() makes a Connection per client, which draws
 * its fault, reads a length prefix and a frame, gets the answer from its Module and sends, delays,
 * cuts or withholds it. Connection needs no locks because its handlers share that thread, while
 * Module guards its changing state because callers use it from other threads. stop() must join the
 * thread before the things its handlers use are destroyed.
 */
#include "simulator.h"

#include "address.h"
#include "hosts.h"
#include "session.h"
#include "shown.h"
#include "input_rules.h"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>

namespace korvel::sim {

using asio::ip::tcp;

namespace {

// A request longer than any frame of the protocol is not a request of this device.
constexpr std::uint32_t kMaxRequest = 4096;
// The whole request must arrive within this long, or the connection is dropped; a client that
// trickles a byte now and then cannot hold its connection for ever.
constexpr int kRequestTimeoutMs = 5000;
// An oversize answer is resized to exactly this length, which keeps it above the 1024 bytes
// Fault::Oversize has to exceed.
constexpr std::size_t kOversize = 1500;

// faultName() and parseFault() read this table in opposite directions. A fault added to the enum
// without an entry here would print as "?" and could not be chosen by name.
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

} // namespace

const char* faultName(Fault fault) {
    for (const auto& entry : kFaultNames) {
        if (entry.fault == fault)
            return entry.name;
    }
    return "?";
}

// The match is exact, case included. An unknown name leaves `fault` as it was.
bool parseFault(const std::string& name, Fault& fault) {
    for (const auto& entry : kFaultNames) {
        if (name == entry.name) {
            fault = entry.fault;
            return true;
        }
    }
    return false;
}

std::vector<std::string> faultNames() {
    std::vector<std::string> names;
    for (const auto& entry : kFaultNames)
        names.emplace_back(entry.name);
    return names;
}

// Replaces only the standing fault: queued ones are still used up first, and a connection already
// open keeps the fault it drew.
void Module::setFault(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
}

void Module::queueFault(Fault fault) {
    std::lock_guard lock(mutex_);
    queued_.push_back(fault);
}

// Tells the standing fault only; a queued one does not show here.
Fault Module::fault() const {
    std::lock_guard lock(mutex_);
    return fault_;
}

// The copy is made under the lock, so the caller can go through it while new requests arrive.
std::vector<std::vector<std::uint8_t>> Module::received() const {
    std::lock_guard lock(mutex_);
    return {received_.begin(), received_.end()};
}

void Module::setRecordLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    recordLimit_ = limit;
    // A lower limit takes effect at once: with 10 requests kept, a limit of 3 leaves the latest 3,
    // and 0 leaves none.
    while (received_.size() > recordLimit_)
        received_.pop_front();
}

int Module::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

RegisterTable Module::registers() const {
    std::lock_guard lock(mutex_);
    return device_.registers;
}

// answer() works under the same lock, so the value changes between two requests and not in the
// middle of one.
void Module::setRegister(int reg, std::uint16_t value) {
    std::lock_guard lock(mutex_);
    device_.registers.at(static_cast<std::size_t>(reg)) = value;
}

int Module::restarts() const {
    std::lock_guard lock(mutex_);
    return device_.restarts;
}

// Queued faults go before the standing one, each for one connection: with Late standing and Silent
// queued, the next connection is Silent and the one after it Late. A client that connects and
// sends nothing uses up a queued fault too.
Fault Module::nextFault() {
    std::lock_guard lock(mutex_);
    if (queued_.empty())
        return fault_;
    const Fault fault = queued_.front();
    queued_.pop_front();
    return fault;
}

// Counts and records before looking at the content, so a request that was cut short or too long
// still shows in connections() and received(). The lock is held while the device works, so
// registers() cannot see a request half carried out.
Frame Module::answer(const std::vector<std::uint8_t>& request) {
    std::lock_guard lock(mutex_);
    ++connections_;
    received_.push_back(request);
    while (received_.size() > recordLimit_)
        received_.pop_front();
    // Four bytes or fewer hold at best the length prefix, with no frame for the device to answer.
    if (request.size() <= 4)
        return {};
    return device_.answer(Bytes(request).subspan(4));
}

Expected<std::vector<std::string>> parseHosts(std::string_view text) {
    client::HostRules rules;
    // Every module listens on the one --port.
    rules.ownPorts = false;
    auto targets = client::parseHostList(text, rules);
    if (!targets) {
        // Only the empty list is reworded here; other errors pass through as the parser gave them.
        if (targets.error().kind == FailKind::Empty)
            return fail(FailKind::Empty, "no address given");
        return targets.error();
    }
    std::vector<std::string> hosts;
    hosts.reserve(targets->size());
    for (auto& target : *targets) {
        const auto address = parseDottedQuad(target.host);
        // A single address off loopback refuses the whole list, so the caller gets all the hosts
        // or none.
        if (!address || !isLoopback(*address))
            return fail(FailKind::OutOfRange,
                        quote(target.host) +
                            " is not on loopback (127.x.x.x): the simulator serves loopback "
                            "addresses only");
        hosts.push_back(std::move(target.host));
    }
    return hosts;
}

std::vector<std::size_t> chooseShare(std::size_t count, double percent, std::uint32_t seed) {
    // Written so that NaN, which no comparison holds for, counts as none.
    const double bounded = percent > 0 ? std::min(percent, 100.0) : 0.0;
    // Rounds to the nearest, halves upwards: 25 % of 10 is 2.5 and gives 3, 4 % of 10 gives 0.
    // With the percentage held to 100, the share cannot exceed count.
    const auto share =
        static_cast<std::size_t>(std::llround(static_cast<double>(count) * bounded / 100.0));
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i)
        order[i] = i;
    // mt19937 is the same everywhere; the standard's shuffle and distributions are not.
    std::mt19937 random(seed);
    // A shuffle stopped after `share` steps: step i settles place i by a draw from the places not
    // yet settled. As i stays below count, the divisor is at least 1. The steps do not depend on
    // the share, so with the same count and seed a larger percentage picks the same modules and
    // some more.
    for (std::size_t i = 0; i < share; ++i) {
        const std::size_t j = i + random() % (count - i);
        std::swap(order[i], order[j]);
    }
    order.resize(share);
    std::sort(order.begin(), order.end());
    return order;
}

// The asynchronous side: one io_context on one thread, an acceptor per module and a small
// state machine per connection.
struct Simulator::Server {
    // The 1 tells Asio that a single thread runs the context. Being declared first it is destroyed
    // last, after the acceptors that refer to it.
    asio::io_context io{1};
    std::vector<tcp::acceptor> acceptors;
    std::thread thread;
    std::ostream* trace = nullptr;
    bool fleet = false;
    // This and exceptionCode point at the Simulator's own atomics, so a new value set from another
    // thread reaches a server that is already running.
    const std::atomic<int>* pauseMs = nullptr;
    const std::atomic<std::uint8_t>* exceptionCode = nullptr;

    void accept(tcp::acceptor& acceptor, Module& module);
};

namespace {

// One client's exchange. The pending handlers own it: each captures `self`, and when the last one
// ends without starting another, the connection is destroyed. Reading, whether it succeeds or
// fails, ends in respond().
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Simulator::Server& server, Module& module, tcp::socket socket)
        : server(server), module(module), socket(std::move(socket)), timer(server.io) {}

    // Kept apart from the constructor because shared_from_this() works only once a shared_ptr owns
    // the object. The fault is drawn here, before the request arrives, so queued faults go out in
    // the order of connecting.
    void begin() {
        fault = module.nextFault();
        timer.expires_after(std::chrono::milliseconds(kRequestTimeoutMs));
        timer.async_wait([self = shared_from_this()](const asio::error_code& error) {
            // cancel() cannot call back a handler that is already due, so `answered` keeps a late
            // timeout from closing a connection that is being answered.
            if (!error && !self->answered)
                self->close();
        });
        asio::async_read(socket, asio::buffer(prefix),
                         [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                             if (error) {
                                 // The empty request still goes to the module, which counts the
                                 // connection and records an empty entry.
                                 self->respond({});
                                 return;
                             }
                             self->readFrame();
                         });
    }

    void readFrame() {
        // The length is big-endian and does not count the prefix itself: 0, 0, 1, 2 means 258
        // bytes to follow. The first byte is widened to unsigned before the shift, since 128 or
        // more shifted by 24 would not fit a signed int.
        const std::uint32_t size =
            std::uint32_t{prefix[0]} << 24 | prefix[1] << 16 | prefix[2] << 8 | prefix[3];
        request.assign(prefix.begin(), prefix.end());
        // Checked before the resize, so a client cannot make the simulator allocate whatever
        // length it names. Only the prefix is recorded, and respond() then closes.
        if (size > kMaxRequest) {
            respond(request);
            return;
        }
        request.resize(4 + size);
        asio::async_read(socket, asio::buffer(request.data() + 4, size),
                         [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                             // A frame that broke off is cut back to its prefix, so that respond()
                             // treats it as a request without a frame and the zeros filled in by
                             // resize() are not taken for data.
                             if (error)
                                 self->request.resize(4);
                             self->respond(self->request);
                         });
    }

    // The module handles the request before the fault is applied, so its registers and record
    // change even when the client gets no answer. Without a frame the connection just closes,
    // whatever its fault.
    void respond(const std::vector<std::uint8_t>& received) {
        answered = true;
        // The same timer serves the request's time limit and the pauses below, so the limit has to
        // end here.
        timer.cancel();
        answer = module.answer(received);
        if (received.size() <= 4) {
            close();
            return;
        }
        if (server.trace)
            *server.trace << where() << "request: " << hexDump(Bytes(received).subspan(4)) << "("
                          << faultName(fault) << ")" << std::endl;
        switch (fault) {
        case Fault::None: break;
        case Fault::Late: pause([self = shared_from_this()] { self->send(self->answer); }); return;
        case Fault::Pieces: {
            // A 9-byte answer goes out as 4 bytes and then 5. A single byte goes out whole, and
            // the empty rest makes send() close. `rest` must be copied before `answer` is
            // shortened.
            const std::size_t half = std::max<std::size_t>(1, answer.size() / 2);
            rest.assign(answer.begin() + static_cast<std::ptrdiff_t>(std::min(half, answer.size())),
                        answer.end());
            answer.resize(std::min(half, answer.size()));
            write(answer,
                  [self = shared_from_this()] { self->pause([self] { self->send(self->rest); }); });
            return;
        }
        case Fault::Silent: drain(); return;
        case Fault::CloseAtOnce: close(); return;
        case Fault::Reset: {
            asio::error_code ignored;
            // Lingering for zero seconds makes the close send a reset instead of the usual orderly
            // end.
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            close();
            return;
        }
        // A 9-byte answer is followed by 1491 filler bytes.
        case Fault::Oversize: answer.resize(kOversize, 0xEE); break;
        // Byte 4 is the first one after the prefix; the check above has made sure it exists.
        case Fault::Exception: answer = exceptionAnswer(received[4], *server.exceptionCode); break;
        case Fault::WrongFunction: answer[0] = static_cast<std::uint8_t>(answer[0] + 1); break;
        case Fault::ShortAnswer: answer.resize(std::max<std::size_t>(1, answer.size() / 2)); break;
        }
        send(answer);
    }

    std::string where() const { return server.fleet ? module.host() + " " : std::string(); }

    // A cancelled wait arrives with an error and `next` is not called, so close() also ends a
    // pending pause.
    template <class Next> void pause(Next next) {
        timer.expires_after(std::chrono::milliseconds(server.pauseMs->load()));
        timer.async_wait([self = shared_from_this(), next](const asio::error_code& error) {
            if (!error)
                next();
        });
    }

    // Asio does not copy the bytes, so they must outlive the write. Callers pass `answer` or
    // `rest`, members that `self` keeps alive.
    template <class Next> void write(const Frame& bytes, Next next) {
        asio::async_write(
            socket, asio::buffer(bytes),
            [self = shared_from_this(), next](const asio::error_code& error, std::size_t) {
                if (error)
                    self->close();
                else
                    next();
            });
    }

    // The whole answer, then the close.
    void send(const Frame& bytes) {
        if (bytes.empty()) {
            close();
            return;
        }
        if (server.trace)
            *server.trace << where() << "answer:  " << hexDump(bytes) << std::endl;
        write(bytes, [self = shared_from_this()] { self->close(); });
    }

    // Holds the connection, reading and dropping whatever comes, until the client gives up.
    void drain() {
        // No time limit applies here: respond() has cancelled the timer, and the read ends only
        // with an error or the client's close.
        socket.async_read_some(asio::buffer(sink), [self = shared_from_this()](
                                                       const asio::error_code& error, std::size_t) {
            if (error)
                self->close();
            else
                self->drain();
        });
    }

    // May be called more than once. Operations still pending complete with an error and let go of
    // the connection.
    void close() {
        asio::error_code ignored;
        timer.cancel();
        socket.close(ignored);
    }

    Simulator::Server& server;
    Module& module;
    tcp::socket socket;
    asio::steady_timer timer;
    Fault fault = Fault::None;
    bool answered = false;
    std::array<std::uint8_t, 4> prefix{};
    std::vector<std::uint8_t> request;
    Frame answer;
    Frame rest;
    std::array<std::uint8_t, 256> sink{};
};

} // namespace

// Each accepted connection starts the next accept, so one is pending at a time per acceptor. The
// references are kept across calls, so neither the acceptor nor the module may move while the
// server runs.
void Simulator::Server::accept(tcp::acceptor& acceptor, Module& module) {
    acceptor.async_accept(
        [this, &acceptor, &module](const asio::error_code& error, tcp::socket socket) {
            // The acceptor was closed, so the loop ends here instead of retrying.
            if (error == asio::error::operation_aborted)
                return;
            if (!error) {
                std::make_shared<Connection>(*this, module, std::move(socket))->begin();
                accept(acceptor, module);
                return;
            }
            // Out of descriptors, most likely: try again once some connection has closed.
            auto retry = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
            // The handler holds `retry` itself, since destroying the timer would cancel the wait.
            retry->async_wait([this, retry, &acceptor, &module](const asio::error_code& error) {
                if (!error)
                    accept(acceptor, module);
            });
        });
}

Simulator::Simulator(std::ostream* trace) : trace_(trace) {
    modules_.push_back(std::make_unique<Module>("127.0.0.1"));
}

Simulator::~Simulator() {
    stop();
}

std::string startError(const std::error_code& error) {
    // Asio's codes are of a category of its own, which the standard's conditions do not match.
    if (error == asio::error::no_descriptors || error == std::errc::too_many_files_open ||
        error == std::errc::too_many_files_open_in_system)
        return error.message() + " (raise the open-files limit, ulimit -n)";
    return error.message();
}

bool Simulator::start(const std::string& host, int port, std::string* error) {
    return start(std::vector<std::string>{host}, port, error);
}

bool Simulator::start(const std::vector<std::string>& hosts, int port, std::string* error) {
    // Every failure goes through stop(), so a server built halfway leaves no socket listening.
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        stop();
        return false;
    };
    // Comes before the checks, so even a refused start ends the server that was running. Its
    // connections refer to modules that may be replaced below.
    stop();
    if (hosts.empty())
        return fail("no address given");
    std::vector<tcp::endpoint> endpoints;
    for (const auto& host : hosts) {
        const auto address = parseDottedQuad(host);
        if (!address || !isLoopback(*address))
            return fail("the simulator listens on loopback addresses (127.x.x.x) only");
        endpoints.emplace_back(asio::ip::address_v4(*address), std::uint16_t(0));
    }
    // 0 takes a free port.
    if (port != 0 && !isValidPort(port))
        return fail("port out of range");
    if (hosts.size() > 1)
        client::raiseOpenFileLimit();
    // Asio throws when the event loop's own descriptors (epoll, an event and a timer
    // descriptor) cannot be made: a process started with very few.
    try {
        // The modules keep their registers over a stop and a new start on the same addresses.
        if (!std::ranges::equal(modules_, hosts, {}, [](const auto& module) -> const std::string& {
                return module->host();
            })) {
            modules_.clear();
            for (const auto& host : hosts)
                modules_.push_back(std::make_unique<Module>(host));
        }
        server_ = std::make_shared<Server>();
        server_->pauseMs = &pauseMs_;
        server_->exceptionCode = &exceptionCode_;
        server_->trace = trace_;
        server_->fleet = hosts.size() > 1;
        // Room for all acceptors up front.
        server_->acceptors.reserve(hosts.size());
        port_ = port;
        for (auto& endpoint : endpoints) {
            endpoint.port(std::uint16_t(port_));
            tcp::acceptor acceptor(server_->io);
            // Each step runs only if the one before succeeded, so `failure` keeps the first error.
            asio::error_code failure;
            acceptor.open(tcp::v4(), failure);
            if (!failure)
                acceptor.set_option(tcp::acceptor::reuse_address(true), failure);
            if (!failure)
                acceptor.bind(endpoint, failure);
            if (!failure)
                acceptor.listen(asio::socket_base::max_listen_connections, failure);
            if (failure)
                return fail(endpoint.address().to_string() + ": " + startError(failure));
            // The first address's free port is the port of all.
            if (port_ == 0)
                port_ = acceptor.local_endpoint().port();
            server_->acceptors.push_back(std::move(acceptor));
        }
        // Accepting begins only when every address is bound and the vector no longer grows, as the
        // handlers keep references into it.
        for (std::size_t i = 0; i < modules_.size(); ++i)
            server_->accept(server_->acceptors[i], *modules_[i]);
        // The accepts must be pending already, or run() would find no work and return at once.
        server_->thread = std::thread([server = server_.get()] { server->io.run(); });
    } catch (const std::system_error& failure) {
        return fail(startError(failure.code()));
    }
    return true;
}

// Does nothing when no server runs, so start(), its failures and the destructor can all call it.
// The modules stay, with their registers and records.
void Simulator::stop() {
    if (!server_)
        return;
    // run() returns without waiting for open connections. Only after the join may the acceptors be
    // touched, since the handlers use them on that thread.
    server_->io.stop();
    if (server_->thread.joinable())
        server_->thread.join();
    // Connections still open close with the context; the acceptors go first.
    server_->acceptors.clear();
    server_.reset();
}

// Modules outside the share keep the fault they had; it is not reset to None.
std::vector<std::size_t> Simulator::setFaultShare(Fault fault, double percent, std::uint32_t seed) {
    auto chosen = chooseShare(modules_.size(), percent, seed);
    for (const std::size_t index : chosen)
        modules_[index]->setFault(fault);
    return chosen;
}

} // namespace korvel::sim
