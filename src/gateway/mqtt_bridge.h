// The MQTT bridge: each module's availability and state published retained from polls, commands
// taken from its topics and answered on its result topic, the bridge's own status as its last
// will. The connection (mqtt_connection.h) runs on a thread of its own and hands what it
// receives over; everything else happens on the gateway's io_context thread.
#pragma once

#include "log.h"
#include "modules.h"
#include "mqtt_commands.h"
#include "mqtt_connection.h"
#include "notices.h"
#include "options.h"
#include "operations.h"
#include "scheduler.h"

#include <asio.hpp>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace korvel::gateway {

class MqttBridge {
public:
    MqttBridge(asio::io_context& io, client::Scheduler& scheduler, SharedModules modules,
               BridgeOptions options, const Log& log);
    ~MqttBridge();
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    // Starts connecting (and polling); false with `error` when the client cannot be set up.
    bool start(std::string& error);
    // On the io thread: the modules of later polls and commands; the retained topics of a
    // module no longer among them are cleared.
    void setModules(SharedModules modules);
    // On the io thread: no more polls or commands; those in flight still finish.
    void quiesce();
    // Commands and polls in flight.
    std::size_t busy() const { return inFlight_; }
    // Publishes every module's availability and the bridge's status `offline` (retained) and
    // disconnects, waiting at most a moment for the broker.
    void stop();
    MqttConnection::Health health() const { return connection_.health(); }

    struct Cache {
        bool known = false; // polled at least once
        bool online = false;
        std::vector<std::uint16_t> registers;
        std::string state; // the last state published
    };

private:
    void connected();
    void message(const MqttConnection::Message& message);
    void runSteps(const Module& module, const std::string& action,
                  std::vector<client::Step> steps);
    void command(Order order);
    void poll();
    void pollOne(const Module& module, bool always,
                 std::function<void(const client::JobResult&)> then = {});
    void finished(const std::string& name, const std::string& action,
                  const client::JobResult& done);
    void polled(const Module& module, const client::Outcome& outcome, bool always);
    void publish(const std::string& topic, const std::string& payload, bool retain);
    void result(const std::string& name, const std::string& command, bool ok,
                const std::string& error, const std::string& detail);
    void republish();
    void clear(const std::string& name);

    asio::io_context& io_;
    client::Scheduler& scheduler_;
    SharedModules modules_;
    BridgeOptions options_;
    const Log& log_;
    asio::steady_timer timer_;
    MqttConnection connection_;
    Notices notices_;
    std::map<std::string, Cache> cache_; // by module name; the io thread only
    std::set<std::string> polling_;      // modules with a background poll waiting or in flight
    // Modules removed while their topics could not be cleared: cleared at the next connection.
    std::set<std::string> removed_;
    std::size_t inFlight_ = 0;
    bool quiet_ = false;
    bool announced_ = false; // connected() has run: retained topics may go out one by one
};

} // namespace korvel::gateway
