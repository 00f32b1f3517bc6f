/*
 * Adds `restore`, whose planner checks the module count, loads the file and builds either the real
 * operation or the dry run. The first step that fails ends in a refusal.
 */
#include "commands.h"

#include <memory>

namespace korvel::cli {
namespace {

struct RestoreOptions {
    std::string path;
    bool includeNetwork = false;
    bool dryRun = false;
};

} // namespace

void addRestore(CLI::App& app, Planner& planner) {
    auto options = std::make_shared<RestoreOptions>();
    auto* restore = app.add_subcommand(
        "restore", "write a settings file's settings to the module, then read back and verify");
    restore->add_option("FILE", options->path, "the settings file, - for stdin")->required();
    restore->add_flag("--include-network", options->includeNetwork,
                      "also write registers 24..36 (IP, mask, gateway, port); one module only");
    restore->add_flag("--dry-run", options->dryRun, "print the frames it would send, send nothing");
    restore->callback([options, &planner] {
        planner = [options](const Globals& globals) {
            // One file's IP settings on many modules would give them all one address.
            if (options->includeNetwork && globals.several())
                return refused("restore --include-network takes one module: one file's IP "
                               "settings on " +
                               std::to_string(globals.targets.size()) +
                               " modules would give them all the same address");
            std::string why;
            const auto file = loadSettings(options->path, why);
            if (!file)
                return refused(why);
            // Both builders take the same file, flag and `why`, so a dry run can be refused for
            // the settings just as a real restore can, and the one test below serves both.
            const auto operation =
                options->dryRun ? client::restoreDryRun(*file, options->includeNetwork, &why)
                                : client::restoreOperation(*file, options->includeNetwork, &why);
            // loadSettings() puts the path into its own reasons; here it is added so that this
            // refusal names the file as well.
            if (!operation)
                return refused("settings file '" + options->path + "': " + why);
            return operationPlan(*operation);
        };
    });
}

} // namespace korvel::cli
