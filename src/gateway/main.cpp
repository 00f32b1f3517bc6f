// korvel-gateway: the daemon's life. Options, then the scheduler, the Modbus server and
// the MQTT bridge on one io_context and its one thread; SIGHUP reloads the modules, SIGTERM finishes
// what is in flight (bounded) and leaves with the bridge's status offline.
#include "log.h"
#include "modbus_server.h"
#include "mqtt_bridge.h"
#include "options.h"
#include "protocol.h"
#include "scheduler.h"

#include <asio.hpp>
#include <systemd/sd-daemon.h>

#include <csignal>
#include <iostream>
#include <optional>

namespace {

using namespace korvel;
using namespace korvel::gateway;

// Every frame to and from the modules, with --verbose.
class FrameLog : public client::Observer {
public:
    explicit FrameLog(const Log& log) : log_(log) {}
    void sending(const client::Target& target, Bytes frame) override {
        log_.detail(target.host + ":" + std::to_string(target.port) + " < " + hexDump(frame));
    }
    void received(const client::Target& target, Bytes answer) override {
        log_.detail(target.host + ":" + std::to_string(target.port) + " > " + hexDump(answer));
    }

private:
    const Log& log_;
};

// How long a stop waits for exchanges in flight beyond their own time limits.
constexpr std::chrono::milliseconds kFinishMargin{500};
constexpr std::chrono::milliseconds kFinishCheck{20};

class Daemon {
public:
    Daemon(Settings settings, std::vector<std::string> arguments)
        : settings_(std::move(settings)), arguments_(std::move(arguments)), log_(settings_.verbose),
          signals_(io_, SIGHUP, SIGTERM, SIGINT),
          scheduler_(context_, settings_.limits, settings_.queueLength), frameLog_(log_),
          watchdog_(io_), finishing_(io_) {
        client::raiseOpenFileLimit();
        if (log_.verbose())
            scheduler_.setObserver(&frameLog_);
    }

    int run() {
        auto modules = std::make_shared<const Modules>(settings_.modules);
        if (settings_.modbus) {
            server_.emplace(io_, scheduler_, modules, *settings_.modbus, log_);
            std::string error;
            if (!server_->listen(error)) {
                log_.line("cannot listen: " + error);
                return 1;
            }
        }
        if (settings_.mqtt) {
            bridge_.emplace(io_, scheduler_, modules, *settings_.mqtt, log_);
            std::string error;
            if (!bridge_->start(error)) {
                log_.line("cannot start the MQTT bridge: " + error);
                return 1;
            }
        }
        log_.line(std::to_string(settings_.modules.size()) +
                  (settings_.modules.size() == 1 ? " module" : " modules"));
        waitForSignal();
        sd_notify(0, "READY=1");
        startWatchdog();
        io_.run();
        return 0;
    }

private:
    void waitForSignal() {
        signals_.async_wait([this](asio::error_code error, int signal) {
            if (error)
                return;
            if (signal == SIGHUP) {
                reload();
                return waitForSignal();
            }
            finish();
        });
    }

    // Only the modules and their units change; the listener and the broker connection stay, so
    // a changed key that only the start reads is named rather than silently left as it was.
    void reload() {
        sd_notify(0, "RELOADING=1");
        Parsed parsed = parseOptions(arguments_);
        if (!parsed.settings) {
            // The message is the one a start would print: without its program name and line end.
            std::string why = parsed.message;
            if (why.rfind("korvel-gateway: ", 0) == 0)
                why.erase(0, 16);
            while (!why.empty() && why.back() == '\n')
                why.pop_back();
            log_.line("reload refused, the modules stay as they were: " + why);
        } else {
            auto modules = std::make_shared<const Modules>(parsed.settings->modules);
            if (server_)
                server_->setModules(modules);
            if (bridge_)
                bridge_->setModules(modules);
            std::string line = "reloaded: " + std::to_string(modules->size()) +
                               (modules->size() == 1 ? " module" : " modules");
            const auto unapplied = keysForRestart(settings_, *parsed.settings);
            for (std::size_t i = 0; i < unapplied.size(); ++i)
                line +=
                    (i == 0 ? "; changed, but applied only by a restart: " : ", ") + unapplied[i];
            log_.line(line);
        }
        sd_notify(0, "READY=1");
    }

    void finish() {
        sd_notify(0, "STOPPING=1");
        log_.line("stopping");
        if (server_)
            server_->quiesce();
        if (bridge_)
            bridge_->quiesce();
        const auto deadline = std::chrono::steady_clock::now() + settings_.limits.connect +
                              settings_.limits.answer + kFinishMargin;
        awaitQuiet(deadline);
    }

    void awaitQuiet(std::chrono::steady_clock::time_point deadline) {
        const bool quiet =
            (!server_ || server_->unanswered() == 0) && (!bridge_ || bridge_->busy() == 0);
        if (!quiet && std::chrono::steady_clock::now() < deadline) {
            finishing_.expires_after(kFinishCheck);
            finishing_.async_wait([this, deadline](asio::error_code error) {
                if (!error)
                    awaitQuiet(deadline);
            });
            return;
        }
        if (!quiet)
            log_.line("exchanges still in flight are abandoned");
        if (bridge_)
            bridge_->stop();
        if (server_)
            server_->closeAll();
        scheduler_.stop();
        watchdog_.cancel();
        signals_.cancel();
        io_.stop();
    }

    void startWatchdog() {
        std::uint64_t usec = 0;
        if (sd_watchdog_enabled(0, &usec) <= 0)
            return;
        beat(std::chrono::microseconds(usec / 2));
    }

    // The io thread's own beat: a thread stuck in a handler misses it and systemd restarts us;
    // so does a bridge whose connection's thread has ended, since nothing else would bring it
    // back.
    void beat(std::chrono::microseconds every) {
        if (bridgeWorks())
            sd_notify(0, "WATCHDOG=1");
        watchdog_.expires_after(every);
        watchdog_.async_wait([this, every](asio::error_code error) {
            if (!error)
                beat(every);
        });
    }

    // The bridge's state on `systemctl status`.
    bool bridgeWorks() {
        if (!bridge_)
            return true;
        const MqttConnection::Health health = bridge_->health();
        std::string status = "MQTT: connected";
        if (!health.running)
            status = "MQTT: the connection's thread has ended";
        else if (!health.connected)
            status = "MQTT: not connected for " +
                     std::to_string(
                         std::chrono::duration_cast<std::chrono::seconds>(health.down).count()) +
                     " s" + (health.problem.empty() ? "" : ": " + health.problem);
        if (status != status_) {
            status_ = status;
            sd_notify(0, ("STATUS=" + status).c_str());
        }
        return health.running;
    }

    Settings settings_;
    std::string status_;
    std::vector<std::string> arguments_;
    Log log_;
    // One thread runs it: posts from that thread stay on it without waking anything.
    std::shared_ptr<asio::io_context> context_ = std::make_shared<asio::io_context>(1);
    asio::io_context& io_ = *context_;
    // Gone after the signal set, which gives the signals back their default action (to end
    // the process): one more SIGTERM while the rest is taken apart (a second stop, an impatient
    // operator) must not turn a clean stop into a killed one.
    struct LateSignals {
        ~LateSignals() {
            std::signal(SIGHUP, SIG_IGN);
            std::signal(SIGTERM, SIG_IGN);
            std::signal(SIGINT, SIG_IGN);
        }
    } lateSignals_;
    asio::signal_set signals_;
    client::Scheduler scheduler_;
    FrameLog frameLog_;
    std::optional<ModbusServer> server_;
    std::optional<MqttBridge> bridge_;
    asio::steady_timer watchdog_;
    asio::steady_timer finishing_;
};

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    Parsed parsed = parseOptions(arguments);
    if (!parsed.settings) {
        (parsed.exitCode == 0 ? std::cout : std::cerr) << parsed.message;
        return parsed.exitCode;
    }
    if (parsed.settings->check) {
        std::cout << describe(*parsed.settings);
        return 0;
    }
    Settings settings = std::move(*parsed.settings);
    Daemon daemon(std::move(settings), arguments);
    return daemon.run();
}
