/*
 * Adds `scan`, the one command that passes true as operationPlan's second argument, which travels
 * on to runOperation() as its scan flag.
 */
#include "commands.h"

namespace korvel::cli {

void addScan(CLI::App& app, Planner& planner) {
    auto* scan = app.add_subcommand(
        "scan", "list the modules that answer among the hosts given: host, port, version and "
                "display text; silent or refusing hosts are left out");
    scan->callback([&planner] {
        planner = [](const Globals&) { return operationPlan(client::scanOperation(), true); };
    });
}

} // namespace korvel::cli
