// The gateway's options: the command line and the config file (every long option a key of a
// TOML file, the command line winning), checked and resolved into the modules with their units
// and names, the server's and the bridge's settings.
#pragma once

#include "modbus_server.h"
#include "modules.h"
#include "session.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel::gateway {

inline constexpr int kDefaultModulePort = 502;
inline constexpr int kDefaultMqttPort = 1883;
// Below a Modbus client's usual time-out, so that a PLC gets exception 0B before it gives up.
inline constexpr std::chrono::milliseconds kConnectLimit{1000};
inline constexpr std::chrono::milliseconds kAnswerLimit{2000};
inline constexpr std::chrono::milliseconds kPollInterval{1000};
inline constexpr const char* kDefaultBase = "korvel";
inline constexpr const char* kDefaultAllow = "127.0.0.0/8";
inline constexpr const char* kDefaultConfig = "/etc/korvel/gateway.toml";

struct BridgeOptions {
    std::string host;
    int port = kDefaultMqttPort;
    std::string base = kDefaultBase;
    std::chrono::milliseconds interval = kPollInterval;
    std::string user, passwordFile, caFile, certFile, keyFile, clientId;
    client::Limits limits; // for a failed command's reason
    bool readOnly = false; // commands that write are refused
};

struct Settings {
    Modules modules;
    std::optional<ServerOptions> modbus;
    std::optional<BridgeOptions> mqtt;
    client::Limits limits;
    std::size_t queueLength = 0;
    bool verbose = false;
    bool check = false;
    std::string configFile;
    // Every option's value as resolved (the command line over the config file), by its long
    // name, to tell what a reload would change.
    std::map<std::string, std::string> values;
};

struct Parsed {
    std::optional<Settings> settings; // none: exit with `exitCode`, having printed `message`
    int exitCode = 0;
    std::string message; // the help, the version, or the reason for exit code 2
};

Parsed parseOptions(const std::vector<std::string>& arguments);

// The options whose value changed between the running settings and those read again, other
// than the ones naming the modules: a reload cannot apply them, only a restart.
std::vector<std::string> keysForRestart(const Settings& running, const Settings& read);

// What --check prints: the modules with their units and addresses, and the topics.
std::string describe(const Settings& settings);

} // namespace korvel::gateway
