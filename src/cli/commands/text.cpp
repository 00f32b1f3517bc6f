#include "commands.h"

#include "registers.h"
#include "unicode.h"

#include <memory>

namespace korvel::cli {
namespace {

struct TextOptions {
    std::string text;
};

} // namespace

void addText(CLI::App& app, Planner& planner) {
    auto options = std::make_shared<TextOptions>();
    auto* text = app.add_subcommand("text", "send the display text, as the window's \"Send\"");
    text->add_option("TEXT", options->text, "at most 100 UTF-16 code units")->required();
    text->callback([options, &planner] {
        planner = [options](const Globals&) {
            const auto units = fromUtf8(options->text);
            if (!units)
                return refused("the text is not valid UTF-8");
            if (units->size() > static_cast<std::size_t>(kMaxTextLength))
                return refused("the text has " + std::to_string(units->size()) +
                               " UTF-16 code units; the display holds at most " +
                               std::to_string(kMaxTextLength));
            return operationPlan(client::textOperation(*units));
        };
    });
}

} // namespace korvel::cli
