// The bridge's receive path. Input: a flags byte (retained, read-only), then a topic up to the
// first newline, then the payload. Whatever comes of it, the result message must be JSON that
// reads back, and the reason and the log line short and free of control characters and bytes
// that are not UTF-8.
#include "mqtt_commands.h"
#include "unicode.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

using namespace korvel;
using namespace korvel::gateway;

namespace {

// Clean: valid UTF-8 (the client layer's reader says so) and no C0 control character.
void mustBeClean(std::string_view text, std::size_t limit) {
    if (text.size() > limit || !fromUtf8(text))
        std::abort();
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t newline = input.find('\n');
    const std::string_view topic = input.substr(0, newline);
    const std::string_view payload =
        newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);
    const Modules modules{{1, "127.0.9.1", {"127.0.9.1", 502}}, {2, "hall-b", {"127.0.9.2", 502}}};
    // Sizes past the limit are told apart without holding them.
    const std::size_t claimed = data[0] & 4 ? payload.size() + kMaxPayload : payload.size();
    const Incoming message{topic, payload.substr(0, kMaxPayload + 1), claimed,
                           (data[0] & 1) != 0};

    const Interpreted parsed = parseCommand("korvel", modules, message, (data[0] & 2) != 0);
    if (const auto* order = std::get_if<Order>(&parsed)) {
        if (!byName(modules, order->module.name))
            std::abort();
        mustBeClean(order->action, 4 * 64 + 3);
        return 0;
    }
    const auto* refusal = std::get_if<Refusal>(&parsed);
    if (!refusal)
        return 0;
    if (refusal->reason.empty() || refusal->reason.size() > 400)
        std::abort();
    mustBeClean(refusal->reason, 400);
    const std::string body = resultMessage("2026-01-01T00:00:00.000Z", refusal->action, false,
                                           "refused-input", refusal->reason);
    const auto read = nlohmann::json::parse(body, nullptr, false);
    if (read.is_discarded() || read["detail"] != refusal->reason || read["ok"] != false)
        std::abort();
    const std::string line =
        resultLine(refusal->name, refusal->action, "refused-input", refusal->reason);
    mustBeClean(line, 1000);
    return 0;
}
