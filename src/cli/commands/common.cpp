/*
 * Turns the commands' raw argument text into checked values and wraps the outcome in a plan. The
 * checkers return nothing or false and leave the reason in `why`, which a planner passes to
 * refused(). A planner that gets through its checks ends in operationPlan(), whose `run` does its
 * work only when it is called with the globals and an output.
 */
#include "commands.h"

#include "files.h"
#include "input_rules.h"
#include "decimal.h"
#include "registers.h"
#include "shown.h"

#include <iostream>
#include <memory>

namespace korvel::cli {

Plan refused(std::string why) {
    return {{}, std::move(why)};
}

Plan operationPlan(client::Operation operation, bool scan) {
    // std::function needs a callable it can copy, so the lambda holds the operation by shared
    // pointer and copies of the plan share one const operation.
    auto shared = std::make_shared<const client::Operation>(std::move(operation));
    return {[shared, scan](const Globals& globals, Output& out) {
                return runOperation(globals.targets, *shared, scan, globals.run, out);
            },
            {}};
}

std::optional<std::int64_t> number(const std::string& text, const std::string& what,
                                   std::int64_t low, std::int64_t high, std::string& why) {
    const auto value = korvel::decimal(text);
    // Empty text counts as no digits, so it gets the "not a decimal number" message below and not
    // the range one.
    const bool digits =
        !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (!value && digits) {
        // A number too long to read is still a number: out of range, not malformed.
        why = what + " " + text + " is outside " + std::to_string(low) + ".." +
              std::to_string(high);
        return std::nullopt;
    }
    if (!value) {
        why = what + ": '" + text + "' is not a decimal number";
        return std::nullopt;
    }
    if (*value < low || *value > high) {
        why = what + " " + std::to_string(*value) + " is outside " + std::to_string(low) + ".." +
              std::to_string(high);
        return std::nullopt;
    }
    return value;
}

bool startAndCount(const std::string& startText, const std::string& countText, int& start,
                   int& count, std::string& why) {
    // Without START, COUNT is not looked at: start 0 and count 255 give registers 0..254.
    start = 0;
    count = kRegisterCount - 1;
    if (startText.empty())
        return true;
    // Any size here: past the table is said below, with the allowed values.
    const auto first = number(startText, "START", 0, 999999999, why);
    if (!first)
        return false;
    // The limit of 999999999 keeps both casts, and even the sum of 1999999998, within a 32-bit
    // int.
    start = static_cast<int>(*first);
    count = 1;
    if (!countText.empty()) {
        const auto n = number(countText, "COUNT", 0, 999999999, why);
        if (!n)
            return false;
        count = static_cast<int>(*n);
    }
    // START 250 with COUNT 10 passes both number() calls but ends at 260, past 256, and is refused
    // here.
    if (!isValidRange(start, count)) {
        why = "START " + std::to_string(start) + " and COUNT " + std::to_string(count) +
              " reach past the table: START 0..255, COUNT 0..255, START + COUNT at most 256";
        return false;
    }
    return true;
}

std::optional<settings::SettingsFile> loadSettings(const std::string& path, std::string& why) {
    std::string reason;
    const auto content =
        path == "-" ? client::readWhole(std::cin, &reason) : client::readWhole(path, &reason);
    if (!content) {
        why = "cannot read settings file " + quote(path) +
              (reason.empty() ? std::string() : ": " + reason);
        return std::nullopt;
    }
    auto read = settings::fromJson(*content);
    if (!read) {
        why = "settings file '" + path + "': " + read.error().text;
        return std::nullopt;
    }
    return std::move(*read);
}

} // namespace korvel::cli
