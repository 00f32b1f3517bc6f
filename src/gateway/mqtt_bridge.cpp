#include "mqtt_bridge.h"

#include "grid_cells.h"
#include "kinds.h"
#include "registers.h"
#include "text_registers.h"
#include "times.h"
#include "unicode.h"

#include <nlohmann/json.hpp>

namespace korvel::gateway {
namespace {

using nlohmann::json;

// How long a stop waits for the broker to confirm the last messages.
constexpr std::chrono::milliseconds kOfflineLimit{2000};

std::string now() {
    return client::utcTime(std::chrono::system_clock::now(), true);
}

std::string errorKind(const client::Outcome& outcome) {
    return client::info(client::kindOf(outcome)).name;
}

const char* const kRefusedInput = client::info(client::Kind::RefusedInput).name;

std::string stateOf(const std::vector<std::uint16_t>& values) {
    RegisterTable regs{};
    std::copy(values.begin(), values.end(), regs.begin());
    json state;
    state["time"] = now();
    state["registers"] = values;
    state["text"] = toUtf8(textFromRegisters(regs));
    state["version"] = toUtf8(formatVersion(regs[kVersionRegister]));
    return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

MqttBridge::MqttBridge(asio::io_context& io, client::Scheduler& scheduler, SharedModules modules,
                       BridgeOptions options, const Log& log)
    : io_(io), scheduler_(scheduler), modules_(std::move(modules)), options_(std::move(options)),
      log_(log), timer_(io), connection_(options_, log), notices_(io, log, "MQTT") {}

// The connection's thread ends first: what it hands over refers to the bridge.
MqttBridge::~MqttBridge() {
    connection_.stop({}, std::chrono::milliseconds(0));
}

bool MqttBridge::start(std::string& error) {
    if (!connection_.setUp(error))
        return false;
    std::vector<std::string> filters;
    // "set/#" takes "set" too: a second filter for it would bring each such command twice.
    for (const char* action : {"/+/set/#", "/+/restart", "/+/get"})
        filters.push_back(options_.base + action);
    MqttConnection::Handlers handlers;
    handlers.connected = [this] { asio::post(io_, [this] { connected(); }); };
    handlers.message = [this](MqttConnection::Message message) {
        asio::post(io_, [this, message = std::move(message)] { this->message(message); });
    };
    connection_.start(std::move(filters), std::move(handlers));
    poll();
    return true;
}

void MqttBridge::connected() {
    announced_ = true;
    if (!quiet_)
        publish(options_.base + "/bridge/status", "online", true);
    for (const std::string& name : removed_)
        clear(name);
    removed_.clear();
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
    // Until this thread has heard of the first connection, whatever is retained goes out with
    // the republish that hearing brings: published now as well, it would go out twice.
    if (retain && !announced_)
        return;
    // Not connected: the retained topics go out again on the reconnect.
    connection_.publish(topic, payload, retain);
    log_.detail("MQTT " + topic + (retain ? " (retained) " : " ") + payload);
}

// An empty retained message takes the broker's retained one away.
void MqttBridge::clear(const std::string& name) {
    for (const char* topic : {"/availability", "/state"})
        publish(options_.base + "/" + name + topic, {}, true);
}

void MqttBridge::setModules(SharedModules modules) {
    modules_ = std::move(modules);
    for (auto entry = cache_.begin(); entry != cache_.end();) {
        if (byName(*modules_, entry->first)) {
            ++entry;
            continue;
        }
        // Left retained, a module that is gone would stay "online" with its state for ever.
        removed_.erase(entry->first);
        if (connection_.health().connected)
            clear(entry->first);
        else
            removed_.insert(entry->first);
        entry = cache_.erase(entry);
    }
    for (auto name = removed_.begin(); name != removed_.end();)
        name = byName(*modules_, *name) ? removed_.erase(name) : std::next(name);
}

void MqttBridge::quiesce() {
    quiet_ = true;
    timer_.cancel();
}

void MqttBridge::stop() {
    quiet_ = true;
    timer_.cancel();
    notices_.flush();
    // Each module's availability first: beside the bridge's "offline" no module may stay
    // "online".
    std::vector<std::pair<std::string, std::string>> last;
    for (const Module& module : *modules_)
        last.emplace_back(options_.base + "/" + module.name + "/availability", "offline");
    last.emplace_back(options_.base + "/bridge/status", "offline");
    connection_.stop(last, kOfflineLimit);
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
                         std::function<void(const client::JobResult&)> then) {
    client::JobOptions options;
    if (!always) {
        // One background poll a module at a time: a module slower than the interval is polled
        // as often as it answers, not queued up behind itself.
        if (!polling_.insert(module.name).second)
            return;
        options.priority = client::Priority::Background;
        options.patience = options_.interval / 2;
    }
    ++inFlight_;
    scheduler_.submit(
        module.target, client::readAll(),
        [this, module, always, then = std::move(then)](client::JobResult result) {
            --inFlight_;
            if (!always)
                polling_.erase(module.name);
            if (result.status == client::JobStatus::Done)
                polled(module, result.outcomes.back(), always);
            if (then)
                then(result);
        },
        options);
}

void MqttBridge::polled(const Module& module, const client::Outcome& outcome, bool always) {
    // A poll that was in flight when a reload removed its module must not bring it back.
    if (!byName(*modules_, module.name))
        return;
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

void MqttBridge::message(const MqttConnection::Message& message) {
    if (quiet_)
        return;
    const Incoming incoming{message.topic, message.payload, message.size, message.retained};
    Interpreted parsed = parseCommand(options_.base, *modules_, incoming, options_.readOnly);
    if (auto* refusal = std::get_if<Refusal>(&parsed))
        return result(refusal->name, refusal->action, false, kRefusedInput, refusal->reason);
    if (auto* order = std::get_if<Order>(&parsed))
        command(std::move(*order));
}

void MqttBridge::result(const std::string& name, const std::string& command, bool ok,
                        const std::string& error, const std::string& detail) {
    // A flood of bad commands (a script gone wrong, a hostile client) is one line a minute per
    // kind of failure, not a line each; every result is still published.
    if (!ok)
        notices_.notice(error, resultLine(name, command, error, detail));
    publish(options_.base + "/" + name + "/result", resultMessage(now(), command, ok, error, detail),
            false);
}

void MqttBridge::command(Order order) {
    if (order.steps.empty()) {
        pollOne(order.module, true,
                [this, name = order.module.name,
                 action = order.action](const client::JobResult& done) {
                    finished(name, action, done);
                });
        return;
    }
    runSteps(order.module, order.action, std::move(order.steps));
}

void MqttBridge::finished(const std::string& name, const std::string& action,
                          const client::JobResult& done) {
    if (done.status == client::JobStatus::Busy)
        return result(name, action, false, "busy", "the module's queue is full");
    if (done.outcomes.empty())
        return result(name, action, false, client::info(client::Kind::Abandoned).name,
                      "the gateway is stopping");
    if (!done.ok())
        return result(name, action, false, errorKind(done.outcomes.back()),
                      client::reasonOf(done.outcomes.back(), options_.limits));
    result(name, action, true, {}, {});
}

// The steps of one message as one job: nothing of another job between them, and the first that
// fails ends it, its result naming what may already be on the module.
void MqttBridge::runSteps(const Module& module, const std::string& action,
                          std::vector<client::Step> steps) {
    client::Operation operation;
    operation.steps = std::move(steps);
    operation.writes = true;
    std::vector<client::Command> commands;
    for (const client::Step& step : operation.steps)
        commands.push_back(step.command);
    ++inFlight_;
    scheduler_.submit(
        module.target, std::move(commands),
        [this, module, action, operation = std::move(operation)](client::JobResult done) {
            --inFlight_;
            if (done.ok()) {
                result(module.name, action, true, {}, {});
                pollOne(module, true);
                return;
            }
            if (done.status == client::JobStatus::Busy || done.outcomes.empty())
                return finished(module.name, action, done);
            const std::size_t failed = done.outcomes.size() - 1;
            result(module.name, action, false, errorKind(done.outcomes.back()),
                   client::failureReason(operation, failed, done.sent, done.outcomes.back(),
                                         options_.limits));
            // What did reach the module shows in its state.
            if (failed > 0 || done.sent)
                pollOne(module, true);
        });
}

} // namespace korvel::gateway
