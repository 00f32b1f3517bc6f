// korvelctl's --help layout: CLI11's help, wrapped at the terminal's width (80 columns when the
// output is no terminal), with a usage line per command that shows the command's arguments.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>

namespace korvel::cli {

class HelpFormatter : public CLI::Formatter {
public:
    explicit HelpFormatter(std::size_t width) : width_(width) {}

    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override;
    std::string make_usage(const CLI::App* app, std::string name) const override;
    std::string make_footer(const CLI::App* app) const override;

private:
    std::size_t width_;
};

// The width help is wrapped at: the terminal's, or 80 when standard output is no terminal.
std::size_t helpWidth();

// What korvelctl and korvel-sim set on their App before adding commands (which copy it): this
// help layout, and no Windows-style options. CLI11 reads any "/word" as an option on Windows,
// so "text /ok" or a path "/x.json" failed there as a missing argument; only a first "/?"
// means help (windows::acceptSlashHelp).
void setUpApp(CLI::App& app);

// Wraps every line of text longer than width at blanks; a continued line lines up with an
// option's description (at column), with the text after the line's first wide gap (an exit
// code's meaning), or with the line's own indent.
std::string wrapHelp(const std::string& text, std::size_t width, std::size_t column);

} // namespace korvel::cli
