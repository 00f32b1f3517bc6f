/*
 * Adds `read`, whose planner turns the optional START and COUNT into a checked range and then into
 * a read operation.
 */
#include "commands.h"

#include <memory>

namespace korvel::cli {
namespace {

struct ReadOptions {
    // Kept as text so that an argument left out stays empty, which startAndCount() tells apart
    // from a typed 0.
    std::string start;
    std::string count;
};

} // namespace

void addRead(CLI::App& app, Planner& planner) {
    auto options = std::make_shared<ReadOptions>();
    auto* read = app.add_subcommand("read", "function 3; without arguments all registers 0..254");
    read->add_option("START", options->start, "first register, 0..255");
    read->add_option("COUNT", options->count, "number of registers, 0..255 (1 with START alone)");
    read->callback([options, &planner] {
        planner = [options](const Globals&) {
            int start = 0, count = 0;
            std::string why;
            if (!startAndCount(options->start, options->count, start, count, why))
                return refused(why);
            return operationPlan(client::readOperation(start, count));
        };
    });
}

} // namespace korvel::cli
