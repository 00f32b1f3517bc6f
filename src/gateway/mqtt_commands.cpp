/*
 * Turns a received MQTT message into an order, a refusal with its reason, or nothing, and formats
 * the results sent back. parseCommand splits the topic into module name and action, checks the
 * message, then has stepsFor build the client layer's steps. The helpers below it throw Refused on
 * bad input, and parseCommand turns that into a Refusal, so the exception never leaves it. No
 * state is kept between messages.
 */
#include "mqtt_commands.h"

#include "decimal.h"
#include "input.h"
#include "registers.h"
#include "shown.h"
#include "unicode.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>

namespace korvel::gateway {
namespace {

using nlohmann::json;

// Limits the action only as it is echoed in a Refusal or an Order; stepsFor matches the full text.
constexpr std::size_t kMaxAction = 64;

struct Refused {
    std::string why;
};

std::string inQuotes(std::string_view text) {
    return quote(text, kMaxEcho);
}

// The bound is inclusive and is checked before the cast, so the value cannot be cut down to fit an
// int.
std::optional<int> number(std::string_view text, int high) {
    const auto value = decimal(text);
    if (!value || *value > high)
        return std::nullopt;
    return static_cast<int>(*value);
}

std::u16string displayText(std::string_view utf8) {
    auto text = client::readDisplayText(utf8);
    if (!text)
        throw Refused{text.error().text};
    return std::move(*text);
}

// The payload as a JSON object. A key given twice in one object is refused, not settled by
// whichever came last: {"37": 1, "37": 2} is a script's mistake, and no one can tell which
// value was meant.
json parseObject(std::string_view payload) {
    // Checked ahead of the parse so that bad UTF-8 gets a reason of its own.
    if (!fromUtf8(payload))
        throw Refused{"the payload is not valid UTF-8"};
    // One set for each object still open, the innermost last, so the same key may appear in an
    // outer and an inner object. In {"registers": {"37": 1, "37": 2}} the second "37" fails to
    // insert into the inner set and is kept in `twice`.
    std::vector<std::set<std::string>> keys;
    std::string twice;
    const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start)
            keys.emplace_back();
        else if (event == json::parse_event_t::object_end)
            keys.pop_back();
        else if (event == json::parse_event_t::key && twice.empty() &&
                 !keys.back().insert(parsed.get<std::string>()).second)
            twice = parsed.get<std::string>();
        // True keeps the value: the callback only watches, and a repeated key is reported after
        // the parse, once the payload is known to be a JSON object.
        return true;
    };
    // With exceptions off, a syntax error or an empty payload comes back as a discarded value.
    json body = json::parse(payload, watch, false);
    if (body.is_discarded() || !body.is_object())
        throw Refused{"the payload is no JSON object"};
    if (!twice.empty())
        throw Refused{"the key " + inQuotes(twice) + " is given twice in one object"};
    return body;
}

std::vector<client::Step> setSteps(std::string_view payload) {
    const json body = parseObject(payload);
    // Any unknown key refuses the whole message, so a misspelt one is not dropped while the rest
    // is written.
    for (const auto& [key, value] : body.items()) {
        if (key != "registers" && key != "text")
            throw Refused{"unknown key " + inQuotes(key) + " (registers, text)"};
    }
    std::vector<client::Step> steps;
    if (body.contains("registers")) {
        const json& registers = body["registers"];
        if (!registers.is_object() || registers.empty())
            throw Refused{"registers: an object of \"register\": value"};
        // Keyed by number, where parseObject compared the keys as text: two spellings of one
        // register would meet here.
        std::map<int, std::uint16_t> values;
        for (const auto& [key, value] : registers.items()) {
            const auto reg = number(key, kRegisterCount - 1);
            if (!reg)
                throw Refused{"registers: " + inQuotes(key) + " is no register 0..255"};
            // Negative numbers, fractions, strings and even 1.0 are not unsigned integers to the
            // JSON library. The range is checked at 64 bits, so 65536 is refused instead of
            // wrapping to 0 in the cast.
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535)
                throw Refused{"registers: the value of " + inQuotes(key) +
                              " is no whole number 0..65535"};
            if (!values.emplace(*reg, static_cast<std::uint16_t>(value.get<std::uint64_t>()))
                     .second)
                throw Refused{"registers: register " + std::to_string(*reg) +
                              " is given twice"};
        }
        steps = client::writeOperation(values).steps;
    }
    // The text's steps follow the register steps in the same list, and a bad text refuses the
    // registers with it.
    if (body.contains("text")) {
        if (!body["text"].is_string())
            throw Refused{"text: not a string"};
        try {
            for (client::Step& step :
                 client::textOperation(displayText(body["text"].get<std::string>())).steps)
                steps.push_back(std::move(step));
        } catch (const Refused& refused) {
            throw Refused{"text: " + refused.why};
        }
    }
    // Reached with no steps by {}, which has neither key.
    if (steps.empty())
        throw Refused{"nothing to set: give registers, text or both"};
    return steps;
}

// The steps of the client layer's operation an action asks for; none for a poll.
std::vector<client::Step> stepsFor(std::string_view action, std::string_view payload) {
    constexpr std::string_view kRegister = "set/register/";
    if (action == "set/text")
        return client::textOperation(displayText(payload)).steps;
    // substr shortens to what is there, so an action shorter than the prefix simply fails to
    // match. For "set/register/37" with payload "1200", `which` is "37" and the value 1200.
    if (action.substr(0, kRegister.size()) == kRegister) {
        const std::string_view which = action.substr(kRegister.size());
        const auto reg = number(which, kRegisterCount - 1);
        if (!reg)
            throw Refused{inQuotes(which) + " is no register 0..255"};
        const auto value = number(payload, 65535);
        if (!value)
            throw Refused{inQuotes(payload) + " is no value 0..65535"};
        return client::writeOperation({{*reg, static_cast<std::uint16_t>(*value)}}).steps;
    }
    if (action == "set")
        return setSteps(payload);
    if (action == "restart")
        return client::restartOperation().steps;
    if (action == "get")
        return {};
    // The bridge subscribes to everything below "set/", so an action such as "set/other" does
    // arrive here.
    throw Refused{"unknown command " + inQuotes(action)};
}

// Unknown actions count as writes too, so a read-only gateway refuses them as such before stepsFor
// sees them.
bool writes(std::string_view action) {
    return action != "get";
}

} // namespace

Interpreted parseCommand(std::string_view base, const Modules& modules, const Incoming& message,
                    bool readOnly) {
    const std::string_view topic = message.topic;
    // The character after the base must be a slash: with base "plant", the topic "plant2/pump/get"
    // is ignored.
    if (topic.size() <= base.size() || topic.substr(0, base.size()) != base ||
        topic[base.size()] != '/')
        return Ignored{};
    const std::string_view rest = topic.substr(base.size() + 1);
    // Only the first slash splits: "pump/set/register/37" gives the name "pump" and the action
    // "set/register/37". Without a name there is no result topic to answer on, hence Ignored.
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0)
        return Ignored{};
    const std::string_view name = rest.substr(0, slash);
    const std::string_view action = rest.substr(slash + 1);
    auto refuse = [&](std::string reason) {
        return Refusal{std::string(name), shown(action, kMaxAction), std::move(reason)};
    };

    // A retained command would run again at every start and reconnect, overwriting whatever
    // was written since; an empty one is how a retained message is cleared.
    if (message.retained) {
        // Tested before size and module name, so clearing a retained message draws no refusal even
        // for an unknown module.
        if (message.size == 0)
            return Ignored{};
        return refuse("a retained command is not run: clear it with an empty retained message");
    }
    if (message.size > kMaxPayload)
        return refuse("the payload is " + std::to_string(message.size) + " bytes, more than " +
                      std::to_string(kMaxPayload));
    const Module* module = byName(modules, name);
    if (!module)
        return refuse("unknown module " + inQuotes(name));
    if (readOnly && writes(action))
        return refuse("the gateway is read-only: nothing is written");
    try {
        return Order{*module, shown(action, kMaxAction), stepsFor(action, message.payload)};
    } catch (const Refused& refused) {
        return refuse(refused.why);
    }
}

std::string resultMessage(std::string_view time, std::string_view action, bool ok,
                          std::string_view error, std::string_view detail) {
    json body;
    body["time"] = time;
    body["command"] = action;
    body["ok"] = ok;
    // `error` and `detail` are left out on success, whatever the caller passed.
    if (!ok) {
        body["error"] = error;
        if (!detail.empty())
            body["detail"] = detail;
    }
    // Whatever slipped through unescaped is replaced, never thrown over.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Gives lines such as "pump set: busy: the module's queue is full". Only the name goes through
// shown() here; the action already did in parseCommand.
std::string resultLine(std::string_view name, std::string_view action, std::string_view error,
                       std::string_view detail) {
    std::string line = shown(name, kMaxEcho) + " ";
    line.append(action).append(": ");
    line.append(error);
    if (!detail.empty())
        line.append(": ").append(detail);
    return line;
}

} // namespace korvel::gateway
