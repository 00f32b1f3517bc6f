/*
 * Adds `diff`, whose planner loads the settings file first, so a file that cannot be read or
 * parsed is refused before there is an operation to run.
 */
#include "commands.h"

#include <memory>

namespace korvel::cli {
namespace {

struct DiffOptions {
    std::string path;
    bool all = false;
    bool includeNetwork = false;
};

} // namespace

void addDiff(CLI::App& app, Planner& planner) {
    // Shared because the callback and the planner both outlive this function, while CLI11 writes
    // into the same struct as it parses.
    auto options = std::make_shared<DiffOptions>();
    auto* diff = app.add_subcommand(
        "diff", "read the module and list the registers that differ from a settings file: "
                "those restore writes");
    diff->add_option("FILE", options->path, "the settings file, - for stdin")->required();
    diff->add_flag("--all", options->all, "every register the file holds");
    diff->add_flag("--include-network", options->includeNetwork,
                   "also registers 24..36, as restore --include-network writes them");
    diff->callback([options, &planner] {
        planner = [options](const Globals&) {
            std::string why;
            const auto file = loadSettings(options->path, why);
            if (!file)
                return refused(why);
            // The path goes along with the parsed file, since the settings alone do not carry the
            // name that was typed.
            return operationPlan(
                client::diffOperation(*file, options->path, options->all, options->includeNetwork));
        };
    });
}

} // namespace korvel::cli
