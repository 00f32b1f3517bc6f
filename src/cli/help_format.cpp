/*
 * Reshapes the help that CLI11 builds. The base class assembles the text and calls back into
 * make_usage and make_footer for their parts; make_help then wraps the result line by line and
 * finally turns the placeholder blanks into real ones. Footer prose is joined into paragraphs
 * before that, so that it wraps as a whole. The width is measured once, when setUpApp installs the
 * formatter.
 */
#include "help_format.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#ifndef _WIN32
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace korvel::cli {

namespace {

// Stands for a blank that wrapping must not break at ("[--count N]"), until the text is laid out.
constexpr char kKeep = '\x01';

// Columns a UTF-8 text takes: one per character.
std::size_t columns(const std::string& text) {
    std::size_t count = 0;
    // Continuation bytes (10xxxxxx) are skipped, so a two-byte "é" counts as one column.
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

// Finds where continued lines start. The option column is tried first, then the text after the
// first wide gap, then the line's own indent; a blank line gives 0.
std::size_t hangingIndent(const std::string& line, std::size_t width, std::size_t column) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos)
        return 0;
    const std::size_t gap = line.find("  ", indent);
    // An option's row whose name fills its column up to one blank: the description still
    // starts at the column.
    const bool nameFillsColumn = gap == std::string::npos || gap + 1 >= column;
    // With the column at 30, a name ending at position 28 leaves a single blank at 29 and the
    // description at 30, so there is no wide gap before it to go by.
    if (indent == 2 && column > 0 && nameFillsColumn && line.size() > column &&
        line[column - 1] == ' ' && line[column] != ' ')
        return column;
    if (gap != std::string::npos) {
        const std::size_t text = line.find_first_not_of(' ', gap);
        // In "  7   text" the gap starts at 3 and the text at 6, so 6 is returned. A text starting
        // beyond half the width would leave too narrow a strip, so the line's own indent serves
        // instead.
        if (text != std::string::npos && text <= width / 2)
            return text;
    }
    return indent;
}

// A word wider than a whole line (a list of allowed values) is broken after a comma.
std::vector<std::string> pieces(const std::string& word, std::size_t room) {
    std::vector<std::string> out;
    std::string rest = word;
    while (columns(rest) > room) {
        // The comma stays with the left piece: with room for 6, "red,green,blue" becomes "red,",
        // "green," and "blue".
        const std::size_t comma = rest.rfind(',', room - 1);
        // Without a comma to break at, the rest stays whole and may run past the width.
        if (comma == std::string::npos || comma == 0)
            break;
        out.push_back(rest.substr(0, comma + 1));
        rest.erase(0, comma + 1);
    }
    out.push_back(rest);
    return out;
}

void wrapLine(const std::string& line, std::size_t width, std::size_t column, std::string& out) {
    // A line that fits keeps its blanks exactly; in a longer one, runs of blanks after the hanging
    // indent shrink to one.
    if (columns(line) <= width) {
        out += line;
        return;
    }
    const std::size_t indent = hangingIndent(line, width, column);
    // The first line keeps its own layout up to the hanging indent; words follow from there.
    std::string current = line.substr(0, indent);
    std::istringstream words(line.substr(indent));
    std::string word;
    bool empty = true;
    while (words >> word) {
        // At least 1 even when the indent takes up the whole width, because pieces() subtracts 1
        // from it.
        for (const std::string& piece : pieces(word, width > indent ? width - indent : 1)) {
            // The first piece after the indent is placed even if it is too wide; breaking before
            // it would only put out an empty line.
            if (!empty && columns(current) + 1 + columns(piece) > width) {
                out += current + "\n";
                current = std::string(indent, ' ');
                empty = true;
            }
            current += (empty ? "" : " ") + piece;
            empty = false;
        }
    }
    out += current;
}

// Leaves out the help option and options with an empty group, which CLI11 hides from help as well.
// A required positional stands bare, an optional one in brackets.
std::string usageArguments(const CLI::App* sub) {
    std::string arguments;
    for (const CLI::Option* option : sub->get_options()) {
        if (option == sub->get_help_ptr() || option->get_group().empty())
            continue;
        if (option->get_positional()) {
            std::string name = option->get_name();
            if (option->get_items_expected_max() > 1)
                name += "...";
            arguments += option->get_required() ? " " + name : " [" + name + "]";
        } else {
            const auto& longNames = option->get_lnames();
            std::string name = longNames.empty() ? "-" + option->get_snames().front()
                                                 : "--" + longNames.front();
            if (option->get_items_expected_max() > 0) {
                std::string type = option->get_type_name();
                const bool plain = type.empty() || type == "TEXT" || type == "INT" ||
                                   type == "UINT" || type == "FLOAT" || type == "NUMBER";
                // The placeholder is no white space, so wrapLine reads name and value as one word.
                // Generic type names become VALUE; a list of allowed values, say, is shown as it
                // is.
                name += kKeep + (plain ? std::string("VALUE") : type);
            }
            arguments += " [" + name + "]";
        }
    }
    return arguments;
}

// Lines of prose at the margin are joined into paragraphs, so that they wrap as one; a line
// that opens with a heading ("Host: ...") starts a paragraph of its own.
std::string reflow(const std::string& text) {
    // Only a margin line that follows prose is joined on; empty lines, indented lines and headings
    // keep their line break.
    std::string out;
    std::istringstream lines(text);
    std::string line;
    bool prose = false;
    while (std::getline(lines, line)) {
        const bool margin = !line.empty() && line[0] != ' ';
        const std::size_t colon = line.find(": ");
        // Only letters and blanks may come before the first ": ", so "Host: a name" is a heading
        // and "Step 3: go" is not.
        const bool heading =
            colon != std::string::npos &&
            line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz ") ==
                colon;
        if (prose && margin && !heading)
            out += " " + line;
        else
            out += (out.empty() ? "" : "\n") + line;
        // A line ending in a colon introduces what follows, so the next line is not pulled up to
        // it. The margin test comes first because back() needs a line that is not empty.
        prose = margin && line.back() != ':';
    }
    // getline drops the final line break, so it is put back.
    if (!text.empty() && text.back() == '\n')
        out += "\n";
    return out;
}

} // namespace

std::string HelpFormatter::make_footer(const CLI::App* app) const {
    return reflow(CLI::Formatter::make_footer(app));
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name,
                                     CLI::AppFormatMode mode) const {
    std::string help =
        wrapHelp(CLI::Formatter::make_help(app, std::move(name), mode), width_, get_column_width());
    // Only after wrapping, or the blanks would become places to break at.
    std::replace(help.begin(), help.end(), kKeep, ' ');
    return help;
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
    // An empty filter gives every subcommand, not just those found on the command line.
    const auto commands = app->get_subcommands({});
    if (app->get_parent() != nullptr || commands.empty())
        return CLI::Formatter::make_usage(app, std::move(name));
    // One line per command, with its arguments, under the program's own options.
    const std::string program = name.empty() ? app->get_name() : name;
    std::string usage;
    for (const CLI::App* command : commands) {
        // The seven blanks match the width of "Usage: ", which lines the commands up.
        usage += (usage.empty() ? "Usage: " : "       ") + program + " [OPTIONS] " +
                 command->get_name() + usageArguments(command) + "\n";
    }
    return usage;
}

std::size_t helpWidth() {
#ifndef _WIN32
    winsize size{};
    // A terminal may report 0 columns, which counts as unknown and gives 80; very narrow ones are
    // treated as 40 wide.
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col < 40 ? 40 : size.ws_col;
#endif
    return 80;
}

std::string wrapHelp(const std::string& text, std::size_t width, std::size_t column) {
    std::string out;
    std::size_t start = 0;
    // start may equal the size: a text ending in a line break has an empty last line, and the
    // break is kept.
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        wrapLine(text.substr(start, end == std::string::npos ? std::string::npos : end - start),
                 width, column, out);
        if (end == std::string::npos)
            break;
        out += "\n";
        start = end + 1;
    }
    return out;
}

void setUpApp(CLI::App& app) {
    app.allow_windows_style_options(false);
    app.formatter(std::make_shared<HelpFormatter>(helpWidth()));
}

} // namespace korvel::cli
