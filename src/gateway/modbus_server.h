// The Modbus TCP server: MBAP framing, the allow list, the client limit and idle time-out, and
// each request carried to its unit's module through the scheduler, with a deadline from its
// arrival. Runs on one io_context thread.
#pragma once

#include "log.h"
#include "modules.h"
#include "notices.h"
#include "scheduler.h"

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace korvel::gateway {

using client::kDefaultQueueLength;
inline constexpr std::size_t kDefaultMaxClients = 64;
inline constexpr std::chrono::milliseconds kDefaultIdleLimit{60000};
// From a request's arrival to its answer, queue wait included: below libmodbus's default
// response time-out (500 ms), so that a PLC on its defaults sees exception 0B for a module that
// cannot answer, never a time-out of its own and then a late answer taken for the next one.
inline constexpr std::chrono::milliseconds kDefaultRequestLimit{400};
// A request's bytes arrive together from any real client; one dripping them in holds a client
// slot and is let go once its request has taken this long.
inline constexpr std::chrono::milliseconds kFrameLimit{1000};
// Requests of one connection in flight or answered but not yet sent; past it, the connection
// is not read until answers have gone out.
inline constexpr std::size_t kPipelineDepth = 16;

struct ServerOptions {
    asio::ip::tcp::endpoint listen;
    std::vector<AddressBlock> allow;
    bool readOnly = false;
    std::size_t maxClients = kDefaultMaxClients;
    std::chrono::milliseconds idleLimit = kDefaultIdleLimit;
    std::chrono::milliseconds requestLimit = kDefaultRequestLimit;
};

class ModbusServer {
public:
    ModbusServer(asio::io_context& io, client::Scheduler& scheduler, SharedModules modules, ServerOptions options,
                 const Log& log);
    ~ModbusServer();

    // Binds and starts accepting; false with `error` set when it cannot listen.
    bool listen(std::string& error);
    asio::ip::tcp::endpoint endpoint() const;

    // On the io thread: the units and modules of later requests; connections stay open.
    void setModules(SharedModules modules);
    // On the io thread: stops accepting and reading; requests in flight are still answered.
    void quiesce();
    // On the io thread: connections with requests not yet answered.
    std::size_t unanswered() const;
    void closeAll();

    struct Connection;

private:
    void accept();
    void admit(asio::ip::tcp::socket socket);
    bool makeRoom(const asio::ip::address& newcomer);

    asio::io_context& io_;
    client::Scheduler& scheduler_;
    SharedModules modules_;
    ServerOptions options_;
    const Log& log_;
    asio::ip::tcp::acceptor acceptor_;
    std::set<std::shared_ptr<Connection>> connections_;
    Notices notices_;
    friend struct Connection;
};

} // namespace korvel::gateway
