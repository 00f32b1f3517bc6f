// The broker connection: libmosquitto's client driven by a thread of our own that connects, runs
// the connection and, after a failure of any kind (no broker yet, a TLS handshake that fails, a
// refused CONNACK, a lost connection, another client taking our id), waits its back-off and
// tries again until it is stopped. MQTT 5 with a session the broker keeps for a while, so that a
// command published while the gateway restarts is delivered, but never an old one.
#pragma once

#include "log.h"
#include "options.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct mosquitto;
struct mqtt5__property;

namespace korvel::gateway {

// Back-off after a failure, doubling; it starts again from the first once a connection held.
inline constexpr std::chrono::seconds kBackOffFirst{1}, kBackOffLast{30};
// How long the broker keeps our session, and the commands published for it, after the gateway
// goes: the oldest a queued command may be when it runs. A restart of the service or of its
// machine fits; a command from an outage longer than that is dropped with the session.
inline constexpr std::chrono::seconds kSessionExpiry{120};

class MqttConnection {
public:
    struct Message {
        std::string topic;
        std::string payload; // at most kMaxPayload + 1 bytes of it
        std::size_t size = 0;
        bool retained = false;
    };
    // Called on the connection's thread.
    struct Handlers {
        std::function<void()> connected; // after the broker accepted us and our subscriptions
        std::function<void(Message)> message;
    };
    struct Health {
        bool running = false;   // the connection's thread goes on
        bool connected = false;
        std::chrono::steady_clock::duration down{}; // since the last connection ended (or the start)
        std::string problem;                         // the latest failure
    };

    MqttConnection(const BridgeOptions& options, const Log& log);
    ~MqttConnection();
    MqttConnection(const MqttConnection&) = delete;
    MqttConnection& operator=(const MqttConnection&) = delete;

    // The client, its last will, credentials and TLS: false with `error` naming what cannot
    // work at all (a file that cannot be read).
    bool setUp(std::string& error);
    // Connects from now on, subscribing to `filters` (QoS 1) at every connection.
    void start(std::vector<std::string> filters, Handlers handlers);

    // QoS 1. A retained message is dropped while there is no connection (whoever publishes it
    // says it again on the next); others wait for the connection. False when not taken.
    bool publish(const std::string& topic, std::string_view payload, bool retain);

    // Publishes `last` (topic, payload; retained, in order) when connected and waits at most
    // `limit` for the broker to confirm them; then disconnects and ends the thread.
    void stop(const std::vector<std::pair<std::string, std::string>>& last,
              std::chrono::milliseconds limit);

    Health health() const;

private:
    void run();
    std::string session();
    void failed(const std::string& problem);
    bool stopping() const;

    BridgeOptions options_;
    const Log& log_;
    mosquitto* client_ = nullptr;
    mqtt5__property* properties_ = nullptr;
    std::vector<std::string> filters_;
    Handlers handlers_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool ended_ = false;
    bool connected_ = false;
    std::chrono::steady_clock::time_point downSince_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point turn_ = std::chrono::steady_clock::now();
    std::string problem_;  // the latest failure, for the health
    std::string sessionProblem_; // what a callback learnt about the session's end
    bool accepted_ = false;      // the broker accepted the session's connection
    std::string logged_;   // the failure last logged, so that a retry does not log it again
    bool collecting_ = false;  // a stop waits for the confirmations of its last messages
    std::set<int> confirmed_;
    std::string lastError_; // libmosquitto's latest error log line (an OpenSSL reason)
};

} // namespace korvel::gateway
