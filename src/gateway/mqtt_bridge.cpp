#include "mqtt_bridge.h"

#include "grid_cells.h"
#include "kinds.h"
#include "operations.h"
#include "registers.h"
#include "text_registers.h"
#include "times.h"
#include "unicode.h"

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

namespace korvel::gateway {
namespace {

using nlohmann::json;

constexpr int kKeepAliveSeconds = 30;
constexpr unsigned kBackOffFirst = 1, kBackOffLast = 30; // seconds, doubling
constexpr std::chrono::milliseconds kOfflineLimit{2000};
constexpr int kQos = 1;

// Whatever a message echoes may hold bytes that are not UTF-8: replaced, never thrown over.
std::string render(const json& body) {
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string now() {
    return client::utcTime(std::chrono::system_clock::now(), true);
}

std::string errorKind(const client::Outcome& outcome) {
    return client::info(client::kindOf(outcome)).name;
}

const char* const kRefusedInput = client::info(client::Kind::RefusedInput).name;

std::optional<long> decimal(std::string_view text, long low, long high) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < low ||
        value > high)
        return std::nullopt;
    return value;
}

// A display text from UTF-8, or the reason it cannot be one.
std::optional<std::u16string> displayText(const std::string& utf8, std::string& why) {
    const auto text = fromUtf8(utf8);
    if (!text) {
        why = "the text is not valid UTF-8";
        return std::nullopt;
    }
    if (text->find(u'\0') != std::u16string::npos) {
        why = "the text holds a NUL character";
        return std::nullopt;
    }
    if (text->size() > static_cast<std::size_t>(kMaxTextLength)) {
        why = "the text is " + std::to_string(text->size()) + " UTF-16 code units, more than " +
              std::to_string(kMaxTextLength);
        return std::nullopt;
    }
    return text;
}

struct Refused {
    std::string why;
};

// The steps of the client layer's operation a command asks for; none for a poll.
std::vector<client::Step> stepsFor(const std::string& action, const std::string& payload) {
    std::string why;
    if (action == "set/text") {
        const auto text = displayText(payload, why);
        if (!text)
            throw Refused{why};
        return client::textOperation(*text).steps;
    }
    if (action.rfind("set/register/", 0) == 0) {
        const auto reg = decimal(std::string_view(action).substr(13), 0, kRegisterCount - 1);
        if (!reg)
            throw Refused{"'" + action.substr(13) + "' is no register 0..255"};
        const auto value = decimal(payload, 0, 65535);
        if (!value)
            throw Refused{"'" + payload + "' is no value 0..65535"};
        return client::writeOperation({{static_cast<int>(*reg), static_cast<std::uint16_t>(*value)}})
            .steps;
    }
    if (action == "set") {
        const json body = json::parse(payload, nullptr, false);
        if (body.is_discarded() || !body.is_object())
            throw Refused{"the payload is no JSON object"};
        std::vector<client::Step> steps;
        for (const auto& [key, value] : body.items()) {
            if (key != "registers" && key != "text")
                throw Refused{"unknown key '" + key + "' (registers, text)"};
        }
        if (body.contains("registers")) {
            const json& registers = body["registers"];
            if (!registers.is_object() || registers.empty())
                throw Refused{"registers: an object of \"register\": value"};
            std::map<int, std::uint16_t> values;
            for (const auto& [key, value] : registers.items()) {
                const auto reg = decimal(key, 0, kRegisterCount - 1);
                if (!reg)
                    throw Refused{"registers: '" + key + "' is no register 0..255"};
                if (!value.is_number_integer() || value.get<long long>() < 0 ||
                    value.get<long long>() > 65535)
                    throw Refused{"registers: the value of " + key +
                                  " is no whole number 0..65535"};
                values[static_cast<int>(*reg)] = value.get<std::uint16_t>();
            }
            steps = client::writeOperation(values).steps;
        }
        if (body.contains("text")) {
            if (!body["text"].is_string())
                throw Refused{"text: not a string"};
            const auto text = displayText(body["text"].get<std::string>(), why);
            if (!text)
                throw Refused{"text: " + why};
            for (client::Step& step : client::textOperation(*text).steps)
                steps.push_back(std::move(step));
        }
        if (steps.empty())
            throw Refused{"nothing to set: give registers, text or both"};
        return steps;
    }
    if (action == "restart")
        return client::restartOperation().steps;
    if (action == "get")
        return {};
    throw Refused{"unknown command '" + action + "'"};
}

std::string stateOf(const std::vector<std::uint16_t>& values) {
    RegisterTable regs{};
    std::copy(values.begin(), values.end(), regs.begin());
    json state;
    state["time"] = now();
    state["registers"] = values;
    state["text"] = toUtf8(textFromRegisters(regs));
    state["version"] = toUtf8(formatVersion(regs[kVersionRegister]));
    return render(state);
}

} // namespace

struct MqttBridge::Offline {
    std::mutex mutex;
    std::condition_variable published;
    int mid = -1;
    bool done = false;
};

MqttBridge::MqttBridge(asio::io_context& io, Runner& runner, SharedModules modules,
                       BridgeOptions options, const Log& log)
    : io_(io), runner_(runner), modules_(std::move(modules)), options_(std::move(options)),
      log_(log), timer_(io), offline_(std::make_unique<Offline>()) {}

MqttBridge::~MqttBridge() {
    if (client_) {
        if (threadRunning_)
            mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
    }
}

bool MqttBridge::start(std::string& error) {
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    client_ = mosquitto_new(options_.clientId.c_str(), true, this);
    if (!client_) {
        error = "cannot make an MQTT client";
        return false;
    }
    const std::string status = options_.base + "/bridge/status";
    int rc = mosquitto_will_set(client_, status.c_str(), 7, "offline", kQos, true);
    if (rc == MOSQ_ERR_SUCCESS && !options_.user.empty()) {
        std::string password;
        if (!options_.passwordFile.empty()) {
            std::ifstream file(options_.passwordFile);
            if (!file || !std::getline(file, password)) {
                error = options_.passwordFile + ": cannot read the password";
                return false;
            }
        }
        rc = mosquitto_username_pw_set(client_, options_.user.c_str(),
                                       options_.passwordFile.empty() ? nullptr : password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && !options_.caFile.empty())
        rc = mosquitto_tls_set(client_, options_.caFile.c_str(), nullptr,
                               options_.certFile.empty() ? nullptr : options_.certFile.c_str(),
                               options_.keyFile.empty() ? nullptr : options_.keyFile.c_str(),
                               nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = mosquitto_strerror(rc);
        return false;
    }
    mosquitto_reconnect_delay_set(client_, kBackOffFirst, kBackOffLast, true);
    mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int code) {
        auto* bridge = static_cast<MqttBridge*>(self);
        asio::post(bridge->io_, [bridge, code] { bridge->connected(code); });
    });
    mosquitto_disconnect_callback_set(client_, [](mosquitto*, void* self, int code) {
        auto* bridge = static_cast<MqttBridge*>(self);
        bridge->connected_ = false;
        if (code != 0)
            bridge->log_.line("MQTT broker connection lost (" +
                              std::string(mosquitto_strerror(code)) + "); reconnecting");
    });
    mosquitto_publish_callback_set(client_, [](mosquitto*, void* self, int mid) {
        auto* bridge = static_cast<MqttBridge*>(self);
        const std::lock_guard lock(bridge->offline_->mutex);
        if (mid == bridge->offline_->mid) {
            bridge->offline_->done = true;
            bridge->offline_->published.notify_all();
        }
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
        auto* bridge = static_cast<MqttBridge*>(self);
        std::string topic = m->topic;
        std::string payload(static_cast<const char*>(m->payload),
                            static_cast<std::size_t>(m->payloadlen));
        asio::post(bridge->io_, [bridge, topic = std::move(topic), payload = std::move(payload)] {
            bridge->message(topic, payload);
        });
    });
    // A broker that is not there yet is no failure: the loop keeps trying with back-off.
    rc = mosquitto_connect_async(client_, options_.host.c_str(), options_.port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS)
        log_.line(
            "MQTT broker " + options_.host + ":" + std::to_string(options_.port) + ": " +
            (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc)) +
            "; retrying");
    rc = mosquitto_loop_start(client_);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = mosquitto_strerror(rc);
        return false;
    }
    threadRunning_ = true;
    poll();
    return true;
}

void MqttBridge::connected(int code) {
    if (code != 0) {
        log_.line("MQTT broker refused the connection: " +
                  std::string(mosquitto_connack_string(code)));
        return;
    }
    log_.line("MQTT broker " + options_.host + ":" + std::to_string(options_.port) + " connected");
    connected_ = true;
    for (const char* action : {"/+/set", "/+/set/#", "/+/restart", "/+/get"}) {
        const std::string filter = options_.base + action;
        mosquitto_subscribe(client_, nullptr, filter.c_str(), kQos);
    }
    if (!quiet_)
        publish(options_.base + "/bridge/status", "online", true);
    republish();
}

// After a reconnect, a broker that lost its retained messages (restarted without persistence)
// has them again.
void MqttBridge::republish() {
    for (const auto& [name, cache] : cache_) {
        if (!cache.known)
            continue;
        publish(options_.base + "/" + name + "/availability", cache.online ? "online" : "offline",
                true);
        if (!cache.state.empty())
            publish(options_.base + "/" + name + "/state", cache.state, true);
    }
}

void MqttBridge::publish(const std::string& topic, const std::string& payload, bool retain) {
    // libmosquitto would queue it for the connection to come, and the reconnect publishes every
    // retained topic from the cache anyway: the broker would get it twice.
    if (retain && !connected_)
        return;
    const int rc =
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), kQos, retain);
    // Not connected: the retained topics go out again on the reconnect.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
        log_.line("MQTT publish " + topic + ": " + mosquitto_strerror(rc));
    log_.detail("MQTT " + topic + (retain ? " (retained) " : " ") + payload);
}

void MqttBridge::setModules(SharedModules modules) {
    modules_ = std::move(modules);
}

void MqttBridge::quiesce() {
    quiet_ = true;
    timer_.cancel();
}

void MqttBridge::stop() {
    quiet_ = true;
    timer_.cancel();
    if (!client_ || !threadRunning_)
        return;
    const std::string status = options_.base + "/bridge/status";
    {
        std::unique_lock lock(offline_->mutex);
        int mid = -1;
        if (mosquitto_publish(client_, &mid, status.c_str(), 7, "offline", kQos, true) ==
            MOSQ_ERR_SUCCESS) {
            offline_->mid = mid;
            if (!offline_->published.wait_for(lock, kOfflineLimit,
                                              [this] { return offline_->done; }))
                log_.line("the broker did not confirm 'offline'");
        }
    }
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    threadRunning_ = false;
}

void MqttBridge::poll() {
    if (quiet_)
        return;
    const SharedModules modules = modules_;
    for (const Module& module : *modules)
        pollOne(module, false);
    timer_.expires_after(options_.interval);
    timer_.async_wait([this](asio::error_code error) {
        if (!error)
            poll();
    });
}

void MqttBridge::pollOne(const Module& module, bool always,
                         std::function<void(const Runner::Result&)> then) {
    ++inFlight_;
    runner_.submit(
        module.target, client::readAll(),
        [this, module, always, then = std::move(then)](Runner::Result result) mutable {
            asio::post(io_,
                       [this, module, always, then = std::move(then), result = std::move(result)] {
                           --inFlight_;
                           if (!result.busy)
                               polled(module, result.outcome, always);
                           if (then)
                               then(result);
                       });
        },
        always ? Runner::When::Queued : Runner::When::Idle);
}

void MqttBridge::polled(const Module& module, const client::Outcome& outcome, bool always) {
    Cache& cache = cache_[module.name];
    const bool online = outcome.ok();
    const std::string topic = options_.base + "/" + module.name;
    if (!cache.known || cache.online != online) {
        if (cache.known || !online)
            log_.line(module.name +
                      (online ? " answers again" : " does not answer: " + errorKind(outcome)));
        cache.known = true;
        cache.online = online;
        publish(topic + "/availability", online ? "online" : "offline", true);
    }
    if (!online)
        return;
    if (always || cache.state.empty() || cache.registers != outcome.values) {
        cache.registers = outcome.values;
        cache.state = stateOf(outcome.values);
        publish(topic + "/state", cache.state, true);
    }
}

void MqttBridge::message(const std::string& topic, const std::string& payload) {
    const std::string prefix = options_.base + "/";
    if (quiet_ || topic.rfind(prefix, 0) != 0)
        return;
    const std::string rest = topic.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos)
        return;
    command(rest.substr(0, slash), rest.substr(slash + 1), payload);
}

void MqttBridge::result(const std::string& name, const std::string& command, bool ok,
                        const std::string& error, const std::string& detail) {
    json body;
    body["time"] = now();
    body["command"] = command;
    body["ok"] = ok;
    if (!ok) {
        body["error"] = error;
        if (!detail.empty())
            body["detail"] = detail;
        log_.line(name + " " + command + ": " + error + (detail.empty() ? "" : ": " + detail));
    }
    publish(options_.base + "/" + name + "/result", render(body), false);
}

void MqttBridge::command(const std::string& name, const std::string& action,
                         const std::string& payload) {
    const Module* found = byName(*modules_, name);
    if (!found)
        return result(name, action, false, kRefusedInput, "unknown module '" + name + "'");
    std::vector<client::Step> steps;
    try {
        steps = stepsFor(action, payload);
    } catch (const Refused& refused) {
        return result(name, action, false, kRefusedInput, refused.why);
    }
    const Module module = *found;
    if (steps.empty()) {
        pollOne(module, true, [this, name, action](const Runner::Result& done) {
            finished(name, action, done);
        });
        return;
    }
    runChain(module, action, std::make_shared<std::vector<client::Step>>(std::move(steps)), 0);
}

void MqttBridge::finished(const std::string& name, const std::string& action,
                          const Runner::Result& done, const std::string& doing) {
    if (done.busy)
        return result(name, action, false, "busy", "the module's queue is full");
    if (!done.outcome.ok())
        return result(name, action, false, errorKind(done.outcome),
                      doing + client::reasonOf(done.outcome, options_.limits));
    result(name, action, true, {}, {});
}

// The steps of one message one after the other; the first that fails ends the chain.
void MqttBridge::runChain(const Module& module, const std::string& action,
                          std::shared_ptr<std::vector<client::Step>> steps, std::size_t next) {
    if (next == steps->size()) {
        result(module.name, action, true, {}, {});
        pollOne(module, true);
        return;
    }
    ++inFlight_;
    runner_.submit(module.target, (*steps)[next].command,
                   [this, module, action, steps, next](Runner::Result done) {
                       asio::post(io_, [this, module, action, steps, next, done = std::move(done)] {
                           --inFlight_;
                           if (done.busy || !done.outcome.ok()) {
                               finished(module.name, action, done, (*steps)[next].doing + ": ");
                               // What did reach the module shows in its state.
                               if (next > 0)
                                   pollOne(module, true);
                               return;
                           }
                           runChain(module, action, steps, next + 1);
                       });
                   });
}

} // namespace korvel::gateway
