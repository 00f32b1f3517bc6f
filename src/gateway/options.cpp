/*
 * Turns the command line and an optional TOML file into Settings, or into an exit code with a
 * message. CLI11 first fills a Given with plain texts; the file's values then go through the same
 * CLI options unless the command line gave them, and only after that are the texts turned into
 * numbers, addresses and modules. A failed check throws a Refusal that parseOptions() catches, so
 * the first problem found is the one reported. The final texts are kept in Settings::values, which
 * keysForRestart() compares, while describe() prints the typed result.
 */
#include "options.h"

#include "address.h"
#include "decimal.h"
#include "files.h"
#include "help_format.h"
#include "hosts.h"
#include "input.h"
#include "shown.h"

#include <CLI/CLI.hpp>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace korvel::gateway {
namespace {

// The unit range is spelled out in this text, while the code's own bound is kMaxUnit: a change to
// one needs the other.
constexpr const char* kHostHelp =
    "Modules: -H is one address, a comma list, a range A.B.C.D-E.F.G.H, a block A.B.C.D/N or "
    "@FILE (a host or host:port a line), as korvelctl takes it; module N of the list is Modbus "
    "unit N (1..247), so no module may be named twice. A config file may add [[module]] tables "
    "with host, port, unit and name.";
// The four options named here are the ones parseOptions() passes through secretFile(). The file
// given to --config and an @FILE host list are read under the name as given.
constexpr const char* kFileHelp =
    "Files: a relative name given to --mqtt-password-file, --mqtt-ca, --mqtt-cert or --mqtt-key "
    "is read from $CREDENTIALS_DIRECTORY when that is set (systemd's LoadCredential=), from the "
    "working directory otherwise.";
// A key listed here is accepted in a [[module]] table, but has an effect only through a field()
// call in resolveModules(). The refusal of an unknown key there spells the list out as well.
constexpr std::array<std::string_view, 4> kModuleKeys{"host", "port", "unit", "name"};
// Keys a SIGHUP applies: those that name the modules. Every other one is read at the start only.
constexpr std::array<std::string_view, 4> kReloadedKeys{"host", "port", "config", "check"};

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
    std::string requestTimeout = std::to_string(kDefaultRequestLimit.count());
    std::string queue = std::to_string(kDefaultQueueLength);
    std::string mqttUser, mqttPasswordFile, mqttCa, mqttCert, mqttKey, mqttId;
    bool readOnly = false, check = false, verbose = false;
    // Where a key's value came from when that was the config file ("FILE:LINE: key"), so that
    // a value refused later still points at its line.
    std::map<std::string, std::string> from;

    std::string where(const std::string& key) const {
        const auto found = from.find(key);
        return found == from.end() ? "--" + key : found->second;
    }
};

// What a config file may give for a key.
enum class Form { Text, Number, TextOrNumber, Flag };

// One registered option, with where its value lives. Exactly one of `text` and `flag` is set, and
// value() relies on that: it dereferences `flag` whenever `text` is null. Both point into the
// Given of the running parseOptions() call, so a Key must not outlive it.
struct Key {
    std::string name;
    CLI::Option* option = nullptr;
    Form form = Form::Text;
    const std::string* text = nullptr;
    const bool* flag = nullptr;

    std::string value() const { return text ? *text : *flag ? "true" : "false"; }
};

// Thrown by value and not derived from std::exception, so only a handler for this very type
// catches it. `reason` should name the option or the file's line itself: parseOptions() adds
// nothing but the program's name in front.
struct Refusal {
    std::string reason;
};

// Both bounds are inclusive and are compared before the cast to long. With 1 and 65535, the text
// 70000 throws "... is not a whole number from 1 to 65535", as does text that decimal() gives no
// value for.
long number(const std::string& text, const std::string& where, long low, long high) {
    const auto value = decimal(text);
    if (!value || *value < low || *value > high)
        throw Refusal{where + ": " + quote(text) + " is not a whole number from " +
                      std::to_string(low) + " to " + std::to_string(high)};
    return static_cast<long>(*value);
}

// "ADDR:PORT" or "PORT"; the address a dotted quad, so that nothing is looked up.
asio::ip::tcp::endpoint listenAddress(const std::string& text, const std::string& where) {
    const std::size_t colon = text.rfind(':');
    std::string address = "127.0.0.1";
    if (colon != std::string::npos) {
        address = text.substr(0, colon);
        // Checked before make_address_v4() below, which reports bad text with an exception of its
        // own that is no Refusal and would not become an exit code 2 with a message.
        if (!parseDottedQuad(address))
            throw Refusal{where + ": " + quote(address) + " is no address A.B.C.D"};
    }
    const long port =
        number(colon == std::string::npos ? text : text.substr(colon + 1), where, 0, 65535);
    return {asio::ip::make_address_v4(address), static_cast<unsigned short>(port)};
}

// A module's name becomes one level of its topics, as in base/name/state. A slash would split it
// into two levels, + and # are wildcards that a published topic may not hold, and MQTT forbids the
// NUL character. NUL needs its own search because the set given to find_first_of() ends at it.
bool validTopicLevel(const std::string& name) {
    return !name.empty() && name.find_first_of("/+#") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// "FILE:LINE: " for a node or key of the config file.
std::string at(const std::string& file, const toml::source_region& source) {
    return file + ":" + std::to_string(source.begin.line) + ": ";
}

// The words after "not" in valueOf()'s refusal. The as_...() results are dereferenced unchecked
// because type() has just settled which one is not null; the default takes the date and time
// types.
std::string kindOf(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string: return "the text " + quote(node.as_string()->get());
    case toml::node_type::integer: return "the number " + std::to_string(node.as_integer()->get());
    case toml::node_type::floating_point: return "a number with a fraction";
    case toml::node_type::boolean: return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::array: return "a list";
    case toml::node_type::table: return "a table";
    default: return "a date or time";
    }
}

// A config value as the command line would give it; the refusal says what the key takes.
std::string valueOf(const toml::node& node, Form form, const std::string& where) {
    // Each case below either returns or sets this text, so the throw at the end always has
    // something to say. Types are not converted into one another: port = "502" is refused as text
    // where a whole number is wanted, and mqtt-id = 5 as a number where text is.
    const char* wanted = "";
    switch (form) {
    case Form::Flag:
        if (const auto* value = node.as_boolean())
            return value->get() ? "true" : "false";
        wanted = "true or false";
        break;
    case Form::Text:
        if (const auto* value = node.as_string())
            return value->get();
        wanted = "text in quotes";
        break;
    case Form::Number:
        if (const auto* value = node.as_integer())
            return std::to_string(value->get());
        wanted = "a whole number";
        break;
    case Form::TextOrNumber:
        if (const auto* value = node.as_string())
            return value->get();
        if (const auto* value = node.as_integer())
            return std::to_string(value->get());
        wanted = "text in quotes or a whole number";
        break;
    }
    throw Refusal{where + " takes " + wanted + ", not " + kindOf(node)};
}

// A file the bridge reads when it connects, read once now so that a missing or unreadable one
// stops the start with its name rather than failing later inside the MQTT library. Under
// systemd a relative name is a credential: LoadCredential= gives the service a folder of its
// own, readable by it alone whatever its dynamic user, and names it in the environment.
std::string secretFile(const std::string& name, const std::string& where,
                       std::string* contents = nullptr, std::string_view pem = {}) {
    // An option not given stays an empty name and skips the reading and the PEM check.
    // MqttConnection::setUp() takes an empty name as that part being unused, for example no TLS
    // without a CA file.
    if (name.empty())
        return name;
    std::string file = name;
    std::string credential;
    const char* folder = std::getenv("CREDENTIALS_DIRECTORY");
    // A variable that is set but empty counts as unset; otherwise "ca.pem" would turn into
    // "/ca.pem". The path built here is also what the function returns, so the MQTT client later
    // opens the same file that was checked.
    if (name.front() != '/' && folder && *folder) {
        file = std::string(folder) + "/" + name;
        credential = " (the credential " + quote(name) + ")";
    }
    std::string why;
    auto read = client::readWhole(file, &why);
    if (!read)
        throw Refusal{where + ": cannot read " + quote(file) + credential + ": " + why};
    // A key given as the CA, a certificate as the key: said here, by name, rather than as
    // OpenSSL's words at every try to connect. `pem` ends the PEM block's label ("CERTIFICATE",
    // "PRIVATE KEY", which "RSA PRIVATE KEY" and the others end in too).
    if (!pem.empty() && read->find(std::string(pem) + "-----") == std::string::npos)
        throw Refusal{where + ": " + quote(file) + credential + " holds no PEM " +
                      (pem == "CERTIFICATE" ? "certificate" : "private key")};
    if (contents)
        *contents = std::move(*read);
    return file;
}

// Collects modules from the host list first and the [[module]] tables second, then checks both
// together for repeats. `origins` runs parallel to `modules`, so each push to one needs a push to
// the other: the checks at the end use one index for both.
Modules resolveModules(const Given& given, long port, const toml::table* config) {
    Modules modules;
    // Where each module was named, for a refusal of the second of a pair.
    std::vector<std::string> origins;
    if (!given.hosts.empty()) {
        client::HostRules rules;
        rules.defaultPort = static_cast<int>(port);
        rules.refuseRepeats = true;
        rules.readFile = [](const std::string& name, std::string* why) {
            return client::readWhole(name, why);
        };
        const auto hosts = client::parseHostList(given.hosts, rules);
        if (!hosts)
            throw Refusal{(given.from.count("host") ? given.where("host") : "-H/--host") + ": " +
                          hosts.error().text};
        int unit = 0;
        for (const client::Target& target : *hosts) {
            // The unit is the place in the list, so a host inserted in the middle moves all those
            // after it to the next unit.
            ++unit;
            const std::string name =
                target.port == port ? target.host : target.host + ":" + std::to_string(target.port);
            // A host past position kMaxUnit stays in the list with unit 0, meaning none: the
            // repeat check below passes over it and describe() prints "-" for it.
            modules.push_back({unit <= kMaxUnit ? unit : 0, name, target});
            origins.push_back(given.from.count("host") ? given.where("host") : "-H/--host");
        }
    }
    // `config` is null when no --config was given, and the key may be absent from a file; both
    // skip the tables.
    if (const toml::node* tables = config ? config->get("module") : nullptr) {
        const std::string& file = given.config;
        const auto* list = tables->as_array();
        // A single-bracket [module] parses as a plain table and gets its own hint. Passing this
        // check also means that every element is a table, which is why as_table() in the loop is
        // dereferenced without a test.
        if (!list || !list->is_array_of_tables())
            throw Refusal{at(file, tables->source()) +
                          (tables->is_table()
                               ? "[module] is one table; each module is a [[module]] table, "
                                 "with two brackets"
                               : "module takes [[module]] tables")};
        for (const toml::node& node : *list) {
            const toml::table& table = *node.as_table();
            const std::string here = at(file, table.source()) + "[[module]]";
            // Unknown keys are refused before any value is read: a misspelt "prot" would otherwise
            // leave the module on the default port without a word.
            for (const auto& [key, value] : table)
                if (std::find(kModuleKeys.begin(), kModuleKeys.end(), key.str()) ==
                    kModuleKeys.end())
                    throw Refusal{at(file, key.source()) + "[[module]]: unknown key " +
                                  quote(key.str()) + " (a module takes host, port, unit, name)"};
            // An absent key gives nullopt and leaves the choice of a default to the caller; a key
            // of the wrong type throws with its own line.
            auto field = [&](std::string_view key, Form form) -> std::optional<std::string> {
                const toml::node* value = table.get(key);
                if (!value)
                    return std::nullopt;
                return valueOf(*value, form, at(file, value->source()) + std::string(key));
            };
            // Only for keys that are present, since get() is null for the others. Each use below
            // follows a field() call that returned a value.
            auto whereOf = [&](std::string_view key) {
                return at(file, table.get(key)->source()) + std::string(key);
            };
            Module module;
            const auto host = field("host", Form::Text);
            if (!host)
                throw Refusal{here + ": every module needs host = \"A.B.C.D\""};
            const auto readable = readHost(*host);
            if (!readable)
                throw Refusal{whereOf("host") + ": " + quote(*host) +
                              " is no address A.B.C.D or host name"};
            module.target.host = *readable;
            // The value of --port is the default for tables too; a table's own port replaces it.
            module.target.port = static_cast<int>(port);
            // Inside this if and the next, `given` is the field's text and hides the function's
            // parameter of that name.
            if (const auto given = field("port", Form::Number))
                module.target.port = static_cast<int>(number(*given, whereOf("port"), 1, 65535));
            if (const auto given = field("unit", Form::Number))
                module.unit = static_cast<int>(number(*given, whereOf("unit"), 1, kMaxUnit));
            // The default name is the host without its port, unlike in the host list. Two tables
            // for one host on different ports therefore need a name on at least one of them, or
            // the second is refused as a name given twice.
            module.name = field("name", Form::Text).value_or(module.target.host);
            modules.push_back(std::move(module));
            origins.push_back(here);
        }
    }
    // Each map leads from a value to the index of the module that had it first. emplace() leaves
    // an existing entry alone, so when `fresh` is false the iterator still points to the first
    // holder, and also() can name where that one came from.
    std::map<int, std::size_t> units;
    std::map<std::string, std::size_t> names, targets;
    for (std::size_t k = 0; k < modules.size(); ++k) {
        const Module& module = modules[k];
        const auto also = [&](std::size_t first) { return " (also at " + origins[first] + ")"; };
        const std::string target = module.target.host + ":" + std::to_string(module.target.port);
        if (const auto [at, fresh] = targets.emplace(target, k); !fresh)
            throw Refusal{origins[k] + ": the module " + target + " is named twice" +
                          also(at->second)};
        // Unit 0 stands for no unit, so any number of modules may share it.
        if (module.unit != 0) {
            if (const auto [at, fresh] = units.emplace(module.unit, k); !fresh)
                throw Refusal{origins[k] + ": unit " + std::to_string(module.unit) +
                              " is given to two modules" + also(at->second)};
        }
        if (!validTopicLevel(module.name))
            throw Refusal{origins[k] + ": module name " + quote(module.name) +
                          " cannot be a topic level (/, + or #)"};
        if (const auto [at, fresh] = names.emplace(module.name, k); !fresh)
            throw Refusal{origins[k] + ": module name " + quote(module.name) + " is given twice" +
                          also(at->second)};
    }
    if (modules.empty())
        throw Refusal{"no modules: give -H/--host or [[module]] tables in the config file"};
    return modules;
}

// The broker as ADDR[:PORT], a host name allowed: libmosquitto looks it up at each connection.
void readBroker(const std::string& text, const std::string& where, BridgeOptions& bridge) {
    // Without a colon, substr() takes the whole text as the host and the port stays as
    // BridgeOptions sets it. With "broker:8883" the port part goes through number(), whose refusal
    // then begins with "--mqtt port" or the file's line.
    const std::size_t colon = text.rfind(':');
    const std::string host = text.substr(0, colon);
    const auto readable = readHost(host);
    if (!readable)
        throw Refusal{where + ": " + quote(host) + " is no address A.B.C.D or host name"};
    bridge.host = *readable;
    if (colon != std::string::npos)
        bridge.port = static_cast<int>(number(text.substr(colon + 1), where + " port", 1, 65535));
}

} // namespace

// Works in a fixed order: register the options, parse the command line, fill gaps from the file,
// then check and convert. `settings` is assigned only at the very end, so help, version and each
// kind of error leave it untouched and give just an exit code and a message.
Parsed parseOptions(const std::vector<std::string>& arguments) {
    CLI::App app{"Serves Korvel display modules to a plant's own systems: as Modbus TCP units "
                 "and as MQTT devices.",
                 "korvel-gateway"};
    cli::setUpApp(app);
    app.set_version_flag("--version", "korvel-gateway " KORVEL_VERSION "\n" KORVEL_COPYRIGHT
                                      "\n" KORVEL_LICENCE);
    app.footer(std::string(kHostHelp) + "\n" + kFileHelp +
               "\nExit status: 0 after SIGTERM or SIGINT, 1 when it cannot listen or start, 2 for "
               "bad options or a bad config file (--check: 0 or 2).");
    Given given;
    std::vector<Key> keys;
    auto option = [&](const std::string& names, std::string& value, const std::string& help,
                      Form form = Form::Text) {
        // capture_default_str() copies the text as it stands now into the help, so a default must
        // be in Given before its option is registered.
        CLI::Option* added = app.add_option(names, value, help)->capture_default_str();
        // get_name() gives the long name with its dashes, so "-H,--host" becomes the key "host".
        // Each option therefore needs a long name; it is what the file's keys, where() and
        // kReloadedKeys are matched against.
        keys.push_back({added->get_name().substr(2), added, form, &value, nullptr});
        return added;
    };
    auto numeric = [&](const std::string& names, std::string& value, const std::string& help) {
        return option(names, value, help, Form::Number);
    };
    auto flag = [&](const std::string& names, bool& value, const std::string& help) {
        CLI::Option* added = app.add_flag(names, value, help);
        keys.push_back({added->get_name().substr(2), added, Form::Flag, nullptr, &value});
        return added;
    };
    option("-H,--host", given.hosts, "the modules (see Modules below)")->type_name("HOSTS");
    numeric("-p,--port", given.port, "the modules' port")->type_name("PORT");
    option("--modbus", given.modbus, "serve Modbus TCP on [ADDR:]PORT (loopback without ADDR)",
           Form::TextOrNumber)
        ->type_name("[ADDR:]PORT");
    option("--allow", given.allow, "client addresses or blocks A.B.C.D/N the Modbus server accepts")
        ->type_name("LIST");
    flag("--read-only", given.readOnly, "refuse every write (exception 01, nothing sent)");
    numeric("--max-clients", given.maxClients, "Modbus clients at once; more are refused at accept")
        ->type_name("N");
    numeric("--idle-timeout", given.idleTimeout, "MS after which a silent Modbus client is let go")
        ->type_name("MS");
    numeric("--request-timeout", given.requestTimeout,
            "MS from a Modbus request's arrival to its answer (then exception 0B)")
        ->type_name("MS");
    numeric("--queue", given.queue, "requests that may wait for a busy module (then exception 06)")
        ->type_name("N");
    option("--mqtt", given.mqtt, "bridge to the MQTT broker at ADDR[:PORT]")
        ->type_name("ADDR:PORT");
    option("--base", given.base, "the topic prefix")->type_name("TOPIC");
    numeric("--interval", given.interval, "MS between the bridge's polls of a module")
        ->type_name("MS");
    option("--mqtt-user", given.mqttUser, "the broker's user name")->type_name("NAME");
    option("--mqtt-password-file", given.mqttPasswordFile,
           "a file whose first line is the password")
        ->type_name("FILE");
    option("--mqtt-ca", given.mqttCa, "CA certificate file: TLS to the broker")->type_name("FILE");
    option("--mqtt-cert", given.mqttCert, "client certificate file (needs --mqtt-ca)")
        ->type_name("FILE");
    option("--mqtt-key", given.mqttKey, "client key file (with --mqtt-cert)")->type_name("FILE");
    option("--mqtt-id", given.mqttId, "the MQTT client id (default korvel-gateway-<base>)")
        ->type_name("ID");
    option("--config", given.config, "a TOML file with any of these options as keys")
        ->type_name("FILE");
    flag("--check", given.check, "print the modules, units and topics, and exit");
    numeric("--connect-timeout", given.connectTimeout, "MS to wait for a module's connection")
        ->type_name("MS");
    numeric("--answer-timeout", given.answerTimeout, "MS to wait for a module's answer")
        ->type_name("MS");
    flag("-v,--verbose", given.verbose, "log every frame");

    Parsed parsed;
    // CLI11 takes arguments from the back of the vector, so this overload of parse() expects them
    // reversed and without the program's name.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        std::ostringstream out, err;
        // CLI11 also reports --help and --version by throwing, with exit code 0; its various codes
        // for real errors are folded into 2. The text goes into strings, so nothing is printed
        // here.
        parsed.exitCode = app.exit(error, out, err) == 0 ? 0 : 2;
        parsed.message = out.str() + err.str();
        return parsed;
    }
    try {
        // Declared outside the if because resolveModules() still reads the [[module]] tables from
        // it after the other keys are done.
        toml::table config;
        if (!given.config.empty()) {
            const std::string& file = given.config;
            try {
                // A file that cannot be opened throws the same parse_error as bad TOML, so one
                // handler covers both.
                config = toml::parse_file(file);
            } catch (const toml::parse_error& error) {
                throw Refusal{at(file, error.source()) + std::string(error.description())};
            }
            for (const auto& [name, node] : config) {
                const std::string key(name.str());
                if (key == "module")
                    continue;
                const std::string where = at(file, name.source()) + key;
                // Both are registered options, so the lookup below would find and accept them,
                // although the file has already been chosen by then.
                if (key == "config" || key == "check")
                    throw Refusal{where + ": --" + key + " belongs on the command line"};
                const auto found = std::find_if(
                    keys.begin(), keys.end(), [&](const Key& entry) { return entry.name == key; });
                if (found == keys.end())
                    throw Refusal{at(file, name.source()) + "unknown key " + quote(key)};
                // Converted before the command line is considered, so a value of the wrong type is
                // refused even when an option overrides it.
                const std::string value = valueOf(node, found->form, where);
                if (found->option->count() > 0)
                    continue; // the command line wins
                // Recorded only for values that are really used: when the command line won, a
                // later refusal must name the option, not a line of the file.
                given.from[key] = where;
                // parse() has already run, so the new result reaches its Given field only through
                // the explicit run_callback(); without it the default would stay. count() was 0,
                // so this is the option's only result.
                found->option->add_result(value);
                found->option->run_callback();
            }
        }
        // Given is final from here on. The flags are copied only now because the file may have set
        // verbose.
        Settings settings;
        settings.configFile = given.config;
        settings.check = given.check;
        settings.verbose = given.verbose;
        // Every option is stored, defaults included, as the text it was given in.
        for (const Key& key : keys)
            settings.values[key.name] = key.value();
        // Needed first: it is the default port of the modules in both sources.
        const long port = number(given.port, given.where("port"), 1, 65535);
        settings.modules = resolveModules(given, port, given.config.empty() ? nullptr : &config);
        settings.limits.connect = std::chrono::milliseconds(
            number(given.connectTimeout, given.where("connect-timeout"), client::kMinTimeLimitMs,
                   client::kMaxTimeLimitMs));
        settings.limits.answer = std::chrono::milliseconds(
            number(given.answerTimeout, given.where("answer-timeout"), client::kMinTimeLimitMs,
                   client::kMaxTimeLimitMs));
        settings.limits.collect = settings.limits.answer;
        settings.queueLength =
            static_cast<std::size_t>(number(given.queue, given.where("queue"), 0, 1000));
        // Every number is checked, the options of a side not served too: a mistyped value in a
        // file that --check passed would surface only once someone turns that side on.
        const long maxClients = number(given.maxClients, given.where("max-clients"), 1, 100000);
        // The upper bound, also used for the poll interval below, is 24 hours in milliseconds.
        const long idleTimeout = number(given.idleTimeout, given.where("idle-timeout"), 1, 86400000);
        const long requestTimeout = number(given.requestTimeout, given.where("request-timeout"), 10,
                                           client::kMaxTimeLimitMs);
        const long interval = number(given.interval, given.where("interval"), 10, 86400000);
        if (given.modbus.empty() && given.mqtt.empty())
            throw Refusal{"nothing to serve: give --modbus, --mqtt or both"};
        if (!given.modbus.empty()) {
            ServerOptions server;
            server.listen = listenAddress(given.modbus, given.where("modbus"));
            std::string why;
            const auto allow = parseAllowList(given.allow, why);
            if (!allow)
                throw Refusal{given.where("allow") + ": " + why};
            server.allow = *allow;
            server.readOnly = given.readOnly;
            server.maxClients = static_cast<std::size_t>(maxClients);
            server.idleLimit = std::chrono::milliseconds(idleTimeout);
            server.requestLimit = std::chrono::milliseconds(requestTimeout);
            settings.modbus = server;
        }
        if (!given.mqtt.empty()) {
            BridgeOptions bridge;
            readBroker(given.mqtt, given.where("mqtt"), bridge);
            bridge.base = given.base;
            // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, below 0x20,
            // and a base with an accented letter would be refused as holding a control character.
            const bool control = std::any_of(bridge.base.begin(), bridge.base.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
            });
            // Slashes inside are fine, but one at the end would put an empty level into each
            // topic: "plant/" would give "plant//bridge/status". The test for empty comes first
            // because back() here and front() below need at least one character.
            if (bridge.base.empty() || bridge.base.find_first_of("+#") != std::string::npos ||
                bridge.base.back() == '/' || control)
                throw Refusal{given.where("base") + ": " + quote(given.base) +
                              " cannot start a topic"};
            // Brokers keep topics starting with $ for themselves ($SYS) and drop what a client
            // publishes there without a word.
            if (bridge.base.front() == '$')
                throw Refusal{given.where("base") + ": " + quote(given.base) +
                              " starts with $, which brokers keep for their own topics"};
            bridge.interval = std::chrono::milliseconds(interval);
            // True when exactly one of the two is given. After it both are set or both empty, so
            // the next check need only look at the certificate.
            if (given.mqttCert.empty() != given.mqttKey.empty())
                throw Refusal{"--mqtt-cert and --mqtt-key go together"};
            // Without a CA there is no TLS, and a client certificate would go unused while the
            // connection runs in plain text.
            if (!given.mqttCert.empty() && given.mqttCa.empty())
                throw Refusal{"--mqtt-cert and --mqtt-key need --mqtt-ca: a client certificate "
                              "is only sent over TLS"};
            // MqttConnection::setUp() reads the password only when there is a user name; without
            // one it would go unused.
            if (!given.mqttPasswordFile.empty() && given.mqttUser.empty())
                throw Refusal{"--mqtt-password-file needs --mqtt-user: a broker takes a password "
                              "only with a user name"};
            bridge.user = given.mqttUser;
            // Held only for the check on the first line; the options carry the file's path, and
            // the password is read again when the client is set up.
            std::string password;
            bridge.passwordFile =
                secretFile(given.mqttPasswordFile, given.where("mqtt-password-file"), &password);
            // Without a line break find() gives npos and the whole text is the first line. A file
            // that starts with "\n" is refused even if a password follows.
            if (!bridge.passwordFile.empty() && password.substr(0, password.find('\n')).empty())
                throw Refusal{given.where("mqtt-password-file") + ": " +
                              quote(bridge.passwordFile) + " has no password on its first line"};
            bridge.caFile =
                secretFile(given.mqttCa, given.where("mqtt-ca"), nullptr, "CERTIFICATE");
            bridge.certFile =
                secretFile(given.mqttCert, given.where("mqtt-cert"), nullptr, "CERTIFICATE");
            bridge.keyFile =
                secretFile(given.mqttKey, given.where("mqtt-key"), nullptr, "PRIVATE KEY");
            // The broker finds a kept session by this id, so it has to be the same after a
            // restart; deriving it from the base ensures that. Two gateways with one base on one
            // broker need different ids, or they keep taking the connection from each other.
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

// Compares texts, not what they mean or point to: a password file with new contents under the same
// name is not reported. A key that `running` lacks counts as changed. The [[module]] tables are
// not among the values and so never appear here.
std::vector<std::string> keysForRestart(const Settings& running, const Settings& read) {
    std::vector<std::string> changed;
    for (const auto& [key, value] : read.values) {
        if (std::find(kReloadedKeys.begin(), kReloadedKeys.end(), key) != kReloadedKeys.end())
            continue;
        const auto before = running.values.find(key);
        if (before == running.values.end() || before->second != value)
            changed.push_back(key);
    }
    return changed;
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
