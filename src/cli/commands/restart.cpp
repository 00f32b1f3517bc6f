/*
 * Adds `restart`, which has no options to check, so its planner goes straight to the operation and
 * never refuses.
 */
#include "commands.h"

namespace korvel::cli {

void addRestart(CLI::App& app, Planner& planner) {
    auto* restart =
        app.add_subcommand("restart", "restart the module, as the window's \"Restart Korvel\"");
    restart->callback([&planner] {
        planner = [](const Globals&) { return operationPlan(client::restartOperation()); };
    });
}

} // namespace korvel::cli
