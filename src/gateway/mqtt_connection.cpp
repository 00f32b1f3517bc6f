#include "mqtt_connection.h"

#include "mqtt_commands.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace korvel::gateway {
namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr int kQos = 1;
// How long one turn of the loop waits for the socket: a stop is seen within it. A thread whose
// turns stop coming for longer than any TCP connect takes is stuck.
constexpr int kTurnMs = 1000;
constexpr std::chrono::minutes kStuckLimit{5};
// A connection that held this long starts the back-off again from its first step. Longer than
// the last step, so that two clients knocking each other off do not speed each other up.
constexpr std::chrono::seconds kHeld = 2 * kBackOffLast;
constexpr int kTakenAfter = 3;
// A stop waits this long for the thread; one caught in the system's TCP connect is left to the
// process's end.
constexpr std::chrono::seconds kEndLimit{5};

std::string readable(const std::string& option, const std::string& file) {
    std::ifstream in(file);
    if (!in)
        return option + " " + file + ": " + std::strerror(errno);
    return {};
}

} // namespace

MqttConnection::MqttConnection(const BridgeOptions& options, const Log& log)
    : options_(options), log_(log) {}

MqttConnection::~MqttConnection() {
    if (thread_.joinable())
        stop({}, std::chrono::milliseconds(0));
    if (client_ && !thread_.joinable())
        mosquitto_destroy(client_);
    mosquitto_property_free_all(&properties_);
}

bool MqttConnection::setUp(std::string& error) {
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    for (const auto& [option, file] : {std::pair<const char*, const std::string&>{"--mqtt-ca",
                                                                                  options_.caFile},
                                       {"--mqtt-cert", options_.certFile},
                                       {"--mqtt-key", options_.keyFile},
                                       {"--mqtt-password-file", options_.passwordFile}}) {
        if (!file.empty())
            error = readable(option, file);
        if (!error.empty())
            return false;
    }
    // A persistent session: what is published for us while we restart waits for us.
    client_ = mosquitto_new(options_.clientId.c_str(), false, this);
    if (!client_) {
        error = "cannot make an MQTT client";
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Only our loop writes to the socket; publish() from other threads queues and wakes it.
    mosquitto_threaded_set(client_, true);
    const std::string status = options_.base + "/bridge/status";
    int rc = mosquitto_will_set(client_, status.c_str(), 7, "offline", kQos, true);
    if (rc == MOSQ_ERR_SUCCESS && !options_.user.empty()) {
        std::string password;
        if (!options_.passwordFile.empty()) {
            std::ifstream file(options_.passwordFile);
            if (!std::getline(file, password)) {
                error = "--mqtt-password-file " + options_.passwordFile + ": no password in it";
                return false;
            }
            // A file written on Windows ends its line in CR LF.
            if (!password.empty() && password.back() == '\r')
                password.pop_back();
        }
        rc = mosquitto_username_pw_set(client_, options_.user.c_str(),
                                       options_.passwordFile.empty() ? nullptr : password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && !options_.caFile.empty())
        rc = mosquitto_tls_set(client_, options_.caFile.c_str(), nullptr,
                               options_.certFile.empty() ? nullptr : options_.certFile.c_str(),
                               options_.keyFile.empty() ? nullptr : options_.keyFile.c_str(),
                               nullptr);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_property_add_int32(&properties_, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                          static_cast<std::uint32_t>(kSessionExpiry.count()));
    if (rc != MOSQ_ERR_SUCCESS) {
        error = mosquitto_strerror(rc);
        return false;
    }

    mosquitto_log_callback_set(client_, [](mosquitto*, void* self, int level, const char* text) {
        if (level == MOSQ_LOG_ERR)
            static_cast<MqttConnection*>(self)->lastError_ = text;
    });
    mosquitto_connect_v5_callback_set(
        client_, [](mosquitto*, void* self, int code, int, const mosquitto_property*) {
            auto* connection = static_cast<MqttConnection*>(self);
            if (code != 0) {
                connection->sessionProblem_ =
                    std::string("the broker refused the connection: ") +
                    mosquitto_reason_string(code);
                return;
            }
            connection->accepted_ = true;
            for (const std::string& filter : connection->filters_)
                mosquitto_subscribe_v5(connection->client_, nullptr, filter.c_str(), kQos,
                                       MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
            {
                const std::lock_guard lock(connection->mutex_);
                connection->connected_ = true;
                connection->logged_.clear();
            }
            const BridgeOptions& o = connection->options_;
            connection->log_.line("MQTT broker " + o.host + ":" + std::to_string(o.port) +
                                  " connected");
            if (connection->handlers_.connected)
                connection->handlers_.connected();
        });
    mosquitto_disconnect_v5_callback_set(
        client_, [](mosquitto*, void* self, int code, const mosquitto_property*) {
            auto* connection = static_cast<MqttConnection*>(self);
            if (code == MQTT_RC_SESSION_TAKEN_OVER)
                connection->sessionProblem_ = "the client id '" + connection->options_.clientId +
                                              "' is taken by another client (--mqtt-id)";
            else if (code > MOSQ_ERR_SUCCESS && connection->sessionProblem_.empty() &&
                     code >= 128)
                connection->sessionProblem_ =
                    std::string("the broker ended the connection: ") +
                    mosquitto_reason_string(code);
        });
    mosquitto_publish_v5_callback_set(
        client_, [](mosquitto*, void* self, int mid, int, const mosquitto_property*) {
            auto* connection = static_cast<MqttConnection*>(self);
            const std::lock_guard lock(connection->mutex_);
            if (connection->collecting_) {
                connection->confirmed_.insert(mid);
                connection->changed_.notify_all();
            }
        });
    mosquitto_message_v5_callback_set(
        client_,
        [](mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property*) {
            auto* connection = static_cast<MqttConnection*>(self);
            if (!connection->handlers_.message)
                return;
            Message message;
            message.topic = m->topic;
            message.size = static_cast<std::size_t>(std::max(m->payloadlen, 0));
            // What is far too large to be a command is refused by its size: no copy of it.
            message.payload.assign(static_cast<const char*>(m->payload),
                                   std::min(message.size, kMaxPayload + 1));
            message.retained = m->retain;
            connection->handlers_.message(std::move(message));
        });
    return true;
}

void MqttConnection::start(std::vector<std::string> filters, Handlers handlers) {
    filters_ = std::move(filters);
    handlers_ = std::move(handlers);
    thread_ = std::thread([this] { run(); });
}

bool MqttConnection::stopping() const {
    const std::lock_guard lock(mutex_);
    return stopping_;
}

void MqttConnection::run() {
    auto backOff = std::chrono::seconds(kBackOffFirst);
    int shortLived = 0; // connections in a row the broker closed soon after accepting them
    try {
        while (!stopping()) {
            const auto began = std::chrono::steady_clock::now();
            accepted_ = false;
            std::string problem = session();
            if (stopping())
                break;
            const bool held = std::chrono::steady_clock::now() - began >= kHeld;
            if (held)
                backOff = kBackOffFirst;
            // A broker older than MQTT 5's "session taken over" closes the connection of a
            // client whose id another one has just connected with, and says nothing: two
            // gateways with one id knock each other off, and only this pattern shows it.
            shortLived = accepted_ && !held && sessionProblem_.empty() ? shortLived + 1 : 0;
            if (shortLived >= kTakenAfter)
                problem = "the broker keeps closing the connection it has just accepted: the "
                          "client id '" + options_.clientId +
                          "' is probably taken by another client (--mqtt-id)";
            failed(problem);
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, backOff, [this] { return stopping_; });
            backOff = std::min<std::chrono::seconds>(backOff * 2, kBackOffLast);
        }
    } catch (const std::exception& error) {
        log_.line(std::string("the MQTT connection's thread ended: ") + error.what());
    }
    const std::lock_guard lock(mutex_);
    connected_ = false;
    ended_ = true;
    changed_.notify_all();
}

// One connection from its attempt to its end; what ended it, or nothing when stopped.
std::string MqttConnection::session() {
    sessionProblem_.clear();
    lastError_.clear();
    int rc = mosquitto_connect_bind_v5(client_, options_.host.c_str(), options_.port,
                                       kKeepAliveSeconds, nullptr, properties_);
    const int connectErrno = errno;
    while (rc == MOSQ_ERR_SUCCESS && !stopping()) {
        rc = mosquitto_loop(client_, kTurnMs, 1);
        const std::lock_guard lock(mutex_);
        turn_ = std::chrono::steady_clock::now();
    }
    {
        const std::lock_guard lock(mutex_);
        if (connected_)
            downSince_ = std::chrono::steady_clock::now();
        connected_ = false;
        turn_ = std::chrono::steady_clock::now();
    }
    if (stopping())
        return {};
    // What the broker said beats how the socket ended.
    if (!sessionProblem_.empty())
        return sessionProblem_;
    std::string problem = rc == MOSQ_ERR_ERRNO ? std::strerror(connectErrno ? connectErrno : errno)
                                               : mosquitto_strerror(rc);
    // libmosquitto's sentences end in a full stop; ours go on after them.
    if (!problem.empty() && problem.back() == '.')
        problem.pop_back();
    if (!lastError_.empty())
        problem += " (" + lastError_ + ")";
    return problem;
}

void MqttConnection::failed(const std::string& problem) {
    bool log = false;
    {
        const std::lock_guard lock(mutex_);
        problem_ = problem;
        if (problem != logged_) {
            logged_ = problem;
            log = true;
        }
    }
    if (log)
        log_.line("MQTT broker " + options_.host + ":" + std::to_string(options_.port) + ": " +
                  problem + "; retrying with back-off");
}

bool MqttConnection::publish(const std::string& topic, std::string_view payload, bool retain) {
    // libmosquitto would keep a retained message for the next connection, where whoever made it
    // publishes every retained topic again anyway: the broker would get it twice.
    {
        const std::lock_guard lock(mutex_);
        if (!client_ || (retain && !connected_))
            return false;
    }
    const int rc = mosquitto_publish(client_, nullptr, topic.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), kQos,
                                     retain);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
        log_.line("MQTT publish " + topic + ": " + mosquitto_strerror(rc));
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttConnection::stop(const std::vector<std::pair<std::string, std::string>>& last,
                          std::chrono::milliseconds limit) {
    if (!thread_.joinable())
        return;
    // Published outside the lock that the confirmations take, which may come before the wait.
    std::set<int> mids;
    if (health().connected) {
        {
            const std::lock_guard lock(mutex_);
            collecting_ = true;
        }
        for (const auto& [topic, payload] : last) {
            int mid = -1;
            if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), kQos, true) == MOSQ_ERR_SUCCESS)
                mids.insert(mid);
        }
    }
    {
        std::unique_lock lock(mutex_);
        const auto confirmed = [this, &mids] {
            return ended_ || std::all_of(mids.begin(), mids.end(),
                                         [this](int mid) { return confirmed_.count(mid) > 0; });
        };
        if (!mids.empty() && !changed_.wait_for(lock, limit, confirmed))
            log_.line("the broker did not confirm the last messages");
        stopping_ = true;
        changed_.notify_all();
    }
    mosquitto_disconnect(client_);
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, kEndLimit, [this] { return ended_; })) {
        lock.unlock();
        thread_.join();
    } else {
        // Its client stays too: the thread may still use it until the process ends.
        log_.line("the MQTT connection's thread did not end");
        thread_.detach();
        client_ = nullptr;
    }
}

MqttConnection::Health MqttConnection::health() const {
    const std::lock_guard lock(mutex_);
    Health health;
    const auto now = std::chrono::steady_clock::now();
    health.running = thread_.joinable() && !ended_ && now - turn_ < kStuckLimit;
    health.connected = connected_;
    health.down = connected_ ? std::chrono::steady_clock::duration{} : now - downSince_;
    health.problem = problem_;
    return health;
}

} // namespace korvel::gateway
