#include "options.h"

#include "address.h"
#include "help_format.h"
#include "files.h"
#include "hosts.h"

#include <CLI/CLI.hpp>
#include <toml++/toml.h>

#include <charconv>
#include <functional>
#include <set>
#include <sstream>

namespace korvel::gateway {
namespace {

constexpr const char* kHostHelp =
    "Modules: -H is one address, a comma list, a range A.B.C.D-E.F.G.H, a block A.B.C.D/N or "
    "@FILE (a host or host:port a line), as korvelctl takes it; module N of the list is Modbus "
    "unit N (1..247). A config file may add [[module]] tables with host, port, unit and name.";

// Every option as given, numbers as text so that the command line and the config file are read
// by one rule. The long name is the config file's key.
struct Given {
    std::string hosts, port = std::to_string(kDefaultModulePort), modbus, allow = kDefaultAllow;
    std::string mqtt, base = kDefaultBase, interval = std::to_string(kPollInterval.count());
    std::string config;
    std::string connectTimeout = std::to_string(kConnectLimit.count());
    std::string answerTimeout = std::to_string(kAnswerLimit.count());
    std::string maxClients = std::to_string(kDefaultMaxClients);
    std::string idleTimeout = std::to_string(kDefaultIdleLimit.count());
    std::string queue = std::to_string(kDefaultQueueLength);
    std::string mqttUser, mqttPasswordFile, mqttCa, mqttCert, mqttKey, mqttId;
    bool readOnly = false, check = false, verbose = false;
};

struct Refusal {
    std::string reason;
};

long number(const std::string& text, const std::string& name, long low, long high) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < low ||
        value > high)
        throw Refusal{name + ": '" + text + "' is not a whole number from " + std::to_string(low) +
                      " to " + std::to_string(high)};
    return value;
}

// "ADDR:PORT" or "PORT"; the address a dotted quad, so that nothing is looked up.
asio::ip::tcp::endpoint listenAddress(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    std::string address = "127.0.0.1";
    if (colon != std::string::npos) {
        address = text.substr(0, colon);
        if (!parseDottedQuad(address))
            throw Refusal{"--modbus: '" + address + "' is no address A.B.C.D"};
    }
    const long port = number(colon == std::string::npos ? text : text.substr(colon + 1),
                             "--modbus port", 0, 65535);
    return {asio::ip::make_address_v4(address), static_cast<unsigned short>(port)};
}

bool validTopicLevel(const std::string& name) {
    return !name.empty() && name.find_first_of("/+#") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string textOf(const toml::node& node) {
    if (const auto* text = node.as_string())
        return text->get();
    if (const auto* integer = node.as_integer())
        return std::to_string(integer->get());
    throw Refusal{"a value is neither text nor a whole number"};
}

Modules resolveModules(const Given& given, long port, const toml::table* config) {
    Modules modules;
    if (!given.hosts.empty()) {
        client::HostRules rules;
        rules.defaultPort = static_cast<int>(port);
        rules.readFile = [](const std::string& name, std::string* why) {
            return client::readWhole(name, why);
        };
        const auto hosts = client::parseHostList(given.hosts, rules);
        if (!hosts)
            throw Refusal{"-H/--host: " + hosts.error().text};
        int unit = 0;
        for (const client::Target& target : *hosts) {
            ++unit;
            const std::string name =
                target.port == port ? target.host : target.host + ":" + std::to_string(target.port);
            modules.push_back({unit <= kMaxUnit ? unit : 0, name, target});
        }
    }
    if (config) {
        if (const auto* list = (*config)["module"].as_array()) {
            for (const toml::node& node : *list) {
                const auto* table = node.as_table();
                if (!table || !(*table)["host"].is_string())
                    throw Refusal{"[[module]]: every module needs host = \"A.B.C.D\""};
                Module module;
                module.target.host = (*table)["host"].value_or(std::string{});
                if (!parseDottedQuad(module.target.host) && module.target.host != "localhost")
                    throw Refusal{"[[module]]: '" + module.target.host + "' is no address A.B.C.D"};
                module.target.port = static_cast<int>(port);
                if (const toml::node* given = (*table)["port"].node())
                    module.target.port =
                        static_cast<int>(number(textOf(*given), "[[module]] port", 1, 65535));
                module.unit = static_cast<int>((*table)["unit"].value_or(std::int64_t{0}));
                if (module.unit < 0 || module.unit > kMaxUnit)
                    throw Refusal{"[[module]] " + module.target.host + ": unit " +
                                  std::to_string(module.unit) + " is outside 1..247"};
                module.name = (*table)["name"].value_or(module.target.host);
                modules.push_back(std::move(module));
            }
        }
    }
    std::set<int> units;
    std::set<std::string> names;
    for (const Module& module : modules) {
        if (module.unit != 0 && !units.insert(module.unit).second)
            throw Refusal{"unit " + std::to_string(module.unit) + " is given to two modules"};
        if (!validTopicLevel(module.name))
            throw Refusal{"module name '" + module.name + "' cannot be a topic level (/, + or #)"};
        if (!names.insert(module.name).second)
            throw Refusal{"module name '" + module.name + "' is given twice"};
    }
    if (modules.empty())
        throw Refusal{"no modules: give -H/--host or [[module]] tables in the config file"};
    return modules;
}

} // namespace

Parsed parseOptions(const std::vector<std::string>& arguments) {
    CLI::App app{"Serves Korvel display modules to a plant's own systems: as Modbus TCP units "
                 "and as MQTT devices.",
                 "korvel-gateway"};
    cli::setUpApp(app);
    app.set_version_flag("--version", "korvel-gateway " KORVEL_VERSION "\n" KORVEL_COPYRIGHT
                                      "\n" KORVEL_LICENCE);
    app.footer(std::string(kHostHelp) +
               "\nExit status: 0 after SIGTERM or SIGINT, 1 when it cannot listen or start, 2 for "
               "bad options or a bad config file (--check: 0 or 2).");
    Given given;
    std::vector<std::pair<std::string, CLI::Option*>> keyed;
    auto text = [&](const std::string& names, std::string& value, const std::string& help) {
        CLI::Option* option = app.add_option(names, value, help)->capture_default_str();
        keyed.emplace_back(option->get_name().substr(2), option);
        return option;
    };
    auto flag = [&](const std::string& names, bool& value, const std::string& help) {
        CLI::Option* option = app.add_flag(names, value, help);
        keyed.emplace_back(option->get_name().substr(2), option);
        return option;
    };
    text("-H,--host", given.hosts, "the modules (see Modules below)")->type_name("HOSTS");
    text("-p,--port", given.port, "the modules' port")->type_name("PORT");
    text("--modbus", given.modbus, "serve Modbus TCP on [ADDR:]PORT (loopback without ADDR)")
        ->type_name("[ADDR:]PORT");
    text("--allow", given.allow, "client addresses or blocks A.B.C.D/N the Modbus server accepts")
        ->type_name("LIST");
    flag("--read-only", given.readOnly, "refuse every write (exception 01, nothing sent)");
    text("--max-clients", given.maxClients, "Modbus clients at once; more are refused at accept")
        ->type_name("N");
    text("--idle-timeout", given.idleTimeout, "MS after which a silent Modbus client is let go")
        ->type_name("MS");
    text("--queue", given.queue, "requests that may wait for a busy module (then exception 06)")
        ->type_name("N");
    text("--mqtt", given.mqtt, "bridge to the MQTT broker at ADDR[:PORT]")->type_name("ADDR:PORT");
    text("--base", given.base, "the topic prefix")->type_name("TOPIC");
    text("--interval", given.interval, "MS between the bridge's polls of a module")
        ->type_name("MS");
    text("--mqtt-user", given.mqttUser, "the broker's user name")->type_name("NAME");
    text("--mqtt-password-file", given.mqttPasswordFile, "a file whose first line is the password")
        ->type_name("FILE");
    text("--mqtt-ca", given.mqttCa, "CA certificate file: TLS to the broker")->type_name("FILE");
    text("--mqtt-cert", given.mqttCert, "client certificate file")->type_name("FILE");
    text("--mqtt-key", given.mqttKey, "client key file")->type_name("FILE");
    text("--mqtt-id", given.mqttId, "the MQTT client id (default korvel-gateway-<base>)")
        ->type_name("ID");
    text("--config", given.config, "a TOML file with any of these options as keys")
        ->type_name("FILE");
    flag("--check", given.check, "print the modules, units and topics, and exit");
    text("--connect-timeout", given.connectTimeout, "MS to wait for a module's connection")
        ->type_name("MS");
    text("--answer-timeout", given.answerTimeout, "MS to wait for a module's answer")
        ->type_name("MS");
    flag("-v,--verbose", given.verbose, "log every frame");

    Parsed parsed;
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        std::ostringstream out, err;
        parsed.exitCode = app.exit(error, out, err) == 0 ? 0 : 2;
        parsed.message = out.str() + err.str();
        return parsed;
    }
    try {
        toml::table config;
        if (!given.config.empty()) {
            try {
                config = toml::parse_file(given.config);
            } catch (const toml::parse_error& error) {
                std::ostringstream where;
                where << error.source().begin;
                throw Refusal{given.config + ": " + std::string(error.description()) + " (" +
                              where.str() + ")"};
            }
            for (const auto& [key, node] : config) {
                const auto found = std::find_if(keyed.begin(), keyed.end(), [&](const auto& entry) {
                    return entry.first == key.str();
                });
                if (key.str() == "module" || key.str() == "config")
                    continue;
                if (found == keyed.end())
                    throw Refusal{given.config + ": unknown key '" + std::string(key.str()) + "'"};
                if (found->second->count() > 0)
                    continue; // the command line wins
                if (found->second->get_expected_min() == 0) {
                    const auto* value = node.as_boolean();
                    if (!value)
                        throw Refusal{given.config + ": " + std::string(key.str()) +
                                      " takes true or false"};
                    found->second->add_result(value->get() ? "true" : "false");
                    found->second->run_callback();
                } else {
                    found->second->add_result(textOf(node));
                    found->second->run_callback();
                }
            }
        }
        Settings settings;
        settings.configFile = given.config;
        settings.check = given.check;
        settings.verbose = given.verbose;
        const long port = number(given.port, "--port", 1, 65535);
        settings.modules = resolveModules(given, port, given.config.empty() ? nullptr : &config);
        settings.limits.connect = std::chrono::milliseconds(
            number(given.connectTimeout, "--connect-timeout", 1, 3600000));
        settings.limits.answer =
            std::chrono::milliseconds(number(given.answerTimeout, "--answer-timeout", 1, 3600000));
        settings.limits.collect = settings.limits.answer;
        settings.queueLength = static_cast<std::size_t>(number(given.queue, "--queue", 0, 1000));
        if (given.modbus.empty() && given.mqtt.empty())
            throw Refusal{"nothing to serve: give --modbus, --mqtt or both"};
        if (!given.modbus.empty()) {
            ServerOptions server;
            server.listen = listenAddress(given.modbus);
            std::string why;
            const auto allow = parseAllowList(given.allow, why);
            if (!allow)
                throw Refusal{"--allow: " + why};
            server.allow = *allow;
            server.readOnly = given.readOnly;
            server.maxClients =
                static_cast<std::size_t>(number(given.maxClients, "--max-clients", 1, 100000));
            server.idleLimit =
                std::chrono::milliseconds(number(given.idleTimeout, "--idle-timeout", 1, 86400000));
            settings.modbus = server;
        }
        if (!given.mqtt.empty()) {
            BridgeOptions bridge;
            const std::size_t colon = given.mqtt.rfind(':');
            bridge.host = given.mqtt.substr(0, colon);
            if (colon != std::string::npos)
                bridge.port =
                    static_cast<int>(number(given.mqtt.substr(colon + 1), "--mqtt port", 1, 65535));
            if (bridge.host.empty())
                throw Refusal{"--mqtt: no broker address"};
            bridge.base = given.base;
            if (bridge.base.empty() || bridge.base.find_first_of("+#") != std::string::npos ||
                bridge.base.back() == '/')
                throw Refusal{"--base: '" + given.base + "' cannot start a topic"};
            bridge.interval =
                std::chrono::milliseconds(number(given.interval, "--interval", 10, 86400000));
            bridge.user = given.mqttUser;
            bridge.passwordFile = given.mqttPasswordFile;
            bridge.caFile = given.mqttCa;
            bridge.certFile = given.mqttCert;
            bridge.keyFile = given.mqttKey;
            if (bridge.certFile.empty() != bridge.keyFile.empty())
                throw Refusal{"--mqtt-cert and --mqtt-key go together"};
            bridge.clientId = given.mqttId.empty() ? "korvel-gateway-" + bridge.base : given.mqttId;
            bridge.limits = settings.limits;
            bridge.readOnly = given.readOnly;
            settings.mqtt = bridge;
        }
        parsed.settings = std::move(settings);
    } catch (const Refusal& refusal) {
        parsed.exitCode = 2;
        parsed.message = "korvel-gateway: " + refusal.reason + "\n";
    }
    return parsed;
}

std::string describe(const Settings& settings) {
    std::ostringstream out;
    if (settings.modbus)
        out << "Modbus TCP on " << settings.modbus->listen.address().to_string() << ':'
            << settings.modbus->listen.port() << (settings.modbus->readOnly ? ", read-only" : "")
            << '\n';
    if (settings.mqtt)
        out << "MQTT broker " << settings.mqtt->host << ':' << settings.mqtt->port << ", base "
            << settings.mqtt->base << ", poll every " << settings.mqtt->interval.count() << " ms\n";
    for (const Module& module : settings.modules) {
        out << "unit " << (module.unit ? std::to_string(module.unit) : std::string("-")) << '\t'
            << module.target.host << ':' << module.target.port;
        if (settings.mqtt)
            out << '\t' << settings.mqtt->base << '/' << module.name << "/{availability,state,"
                << "result,get,restart,set,set/text,set/register/N}";
        out << '\n';
    }
    return out.str();
}

} // namespace korvel::gateway
