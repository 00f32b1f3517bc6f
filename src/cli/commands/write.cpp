/*
 * Adds `write`, whose planner parses each ADDR=VALUE pair into one map of address to value and
 * builds a single operation from it. One bad or repeated pair refuses the whole command, so no
 * part of the list is written.
 */
#include "commands.h"

#include "values.h"

#include <map>
#include <memory>

namespace korvel::cli {
namespace {

struct WriteOptions {
    std::vector<std::string> pairs;
};

} // namespace

void addWrite(CLI::App& app, Planner& planner) {
    auto options = std::make_shared<WriteOptions>();
    auto* write = app.add_subcommand(
        "write", "ADDR=VALUE...: one pair with function 6, a run of consecutive addresses with "
                 "function-16 frames of at most 255 registers");
    write
        ->add_option("ADDR=VALUE", options->pairs,
                     "VALUE in the grid's format of that row (\"1.01\" for the version, one "
                     "character for a text row) or a number 0..65535 (also 0x..)")
        ->required();
    write->callback([options, &planner] {
        planner = [options](const Globals&) {
            // Ordered by address, so pairs typed as 12 then 10 then 11 reach the operation as 10,
            // 11, 12 and consecutive addresses lie side by side.
            std::map<int, std::uint16_t> writes;
            for (const std::string& pair : options->pairs) {
                const ParsedAssignment parsed = parseAssignment(pair);
                if (!parsed.assignment)
                    return refused(parsed.error);
                // emplace() leaves an existing entry alone and returns false, so a repeated
                // address is refused even when both values are equal.
                if (!writes.emplace(parsed.assignment->address, parsed.assignment->value).second)
                    return refused("register " + std::to_string(parsed.assignment->address) +
                                   " is given twice");
            }
            return operationPlan(client::writeOperation(writes));
        };
    });
}

} // namespace korvel::cli
