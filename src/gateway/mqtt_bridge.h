// The MQTT bridge: each module's availability and state published retained from polls, commands
// taken from its topics and answered on its result topic, the bridge's own status as its last
// will. libmosquitto runs the broker connection on a thread of its own (reconnecting with
// back-off); everything else happens on the gateway's io_context thread.
#pragma once

#include "log.h"
#include "modules.h"
#include "options.h"
#include "operations.h"
#include "scheduler.h"

#include <asio.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>

struct mosquitto;
struct mosquitto_message;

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
    // On the io thread: the modules of later polls and commands.
    void setModules(SharedModules modules);
    // On the io thread: no more polls or commands; those in flight still finish.
    void quiesce();
    // Commands and polls in flight.
    std::size_t busy() const { return inFlight_; }
    // Publishes `offline` (retained) and disconnects, waiting at most a moment for the broker.
    void stop();

    struct Cache {
        bool known = false; // polled at least once
        bool online = false;
        std::vector<std::uint16_t> registers;
        std::string state; // the last state published
    };

    struct Offline;

private:
    void connected(int code);
    void message(const std::string& topic, const std::string& payload);
    void runSteps(const Module& module, const std::string& action,
                  std::vector<client::Step> steps);
    void command(const std::string& name, const std::string& action, const std::string& payload);
    void poll();
    void pollOne(const Module& module, bool always,
                 std::function<void(const client::JobResult&)> then = {});
    void finished(const std::string& name, const std::string& action,
                  const client::JobResult& done,
                  const std::string& doing = {});
    void polled(const Module& module, const client::Outcome& outcome, bool always);
    void publish(const std::string& topic, const std::string& payload, bool retain);
    void result(const std::string& name, const std::string& command, bool ok,
                const std::string& error, const std::string& detail);
    void republish();

    asio::io_context& io_;
    client::Scheduler& scheduler_;
    SharedModules modules_;
    BridgeOptions options_;
    const Log& log_;
    asio::steady_timer timer_;
    mosquitto* client_ = nullptr;
    std::map<std::string, Cache> cache_; // by module name; the io thread only
    std::set<std::string> polling_;      // modules with a background poll waiting or in flight
    std::size_t inFlight_ = 0;
    bool quiet_ = false;
    bool threadRunning_ = false;
    std::atomic<bool> connected_{false};
    std::unique_ptr<Offline> offline_;
};

} // namespace korvel::gateway
