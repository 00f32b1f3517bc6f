/*
 * Adds `text`, whose planner converts the argument to display units first, so text that
 * readDisplayText() rejects is refused with its reason and no operation is built.
 */
#include "commands.h"

#include "input.h"

#include <memory>

namespace korvel::cli {
namespace {

struct TextOptions {
    // As typed; the length limit named in the help is not checked by the option itself.
    std::string text;
};

} // namespace

void addText(CLI::App& app, Planner& planner) {
    auto options = std::make_shared<TextOptions>();
    auto* text = app.add_subcommand("text", "send the display text, as the window's \"Send\"");
    text->add_option("TEXT", options->text, "at most 100 UTF-16 code units")->required();
    text->callback([options, &planner] {
        planner = [options](const Globals&) {
            const auto units = client::readDisplayText(options->text);
            if (!units)
                return refused(units.error().text);
            return operationPlan(client::textOperation(*units));
        };
    });
}

} // namespace korvel::cli
