/*
 * Builds keyvane-client's help text from its command table. The text holds one usage line for the
 * whole tool or one per shown command, the intro for the whole table, an entry per shown command,
 * each option group once, the common options last, and the exit codes. Entry and Wrapped lay every
 * term and its text out in two columns, within Width characters. UsageLine gives the one line that
 * a usage error prints.
 */
#include "cli/CommandHelp.h"

#include "cli/ExitStatus.h"

#include <algorithm>
#include <sstream>

namespace keyvane {
namespace {

constexpr const char* Program = "keyvane-client";
// Terms in the first columns, their text from this one on, up to Width.
constexpr std::size_t TextColumn = 21;
constexpr std::size_t Width = 79;

constexpr const char* Intro =
    "Sends one door-lock request to a keyvane server and prints its reply, plays the PMS on a "
    "FIAS link for one key record or a kiosk on the HTTP API, and administers the API's "
    "tokens. Options may come before or after the command; keyvane-client COMMAND --help "
    "shows that command's help.";

// `text` in lines of at most `width` characters, broken at blanks.
std::vector<std::string> Wrapped(const std::string& text, std::size_t width) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string word, line;
    // Words are read with >>, so runs of blanks and line breaks collapse into one blank. A word
    // longer than `width` stands alone on its line and is never split.
    while (in >> word) {
        // The 1 counts the blank that joins the word to the line.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// "  term   text", the text wrapped in its column; a term too long for the
// first column has the text start on the next line.
void Entry(std::string& out, const std::string& term, const std::string& text) {
    out += "  " + term;
    const std::vector<std::string> lines = Wrapped(text, Width - TextColumn);
    // The characters already on the line: the two-space indent plus the term.
    std::size_t column = 2 + term.size();
    // At least two blanks must part the term from its text. A term of 17 characters gives column
    // 19; 19 + 2 is not above 21, so two blanks of padding follow. A term of 18 characters gives
    // column 20; 22 is above 21, so the text starts on the next line at column 21.
    if (column + 2 > TextColumn && !lines.empty()) {
        out += '\n';
        column = 0;
    }
    for (const std::string& line : lines) {
        // After the first line the column is 0, so each further line is indented the full
        // TextColumn.
        out += std::string(TextColumn - column, ' ') + line + '\n';
        column = 0;
    }
    // A term with no help text still ends its own line.
    if (lines.empty())
        out += '\n';
}

void Paragraph(std::string& out, const std::string& text) {
    for (const std::string& line : Wrapped(text, Width))
        out += line + '\n';
}

// Each term is the option's name with its value placeholder, such as "--port PORT".
void Group(std::string& out, const OptionGroup& group) {
    out += "\n" + group.Title + ":\n";
    for (const CommandOption& option : group.Options)
        Entry(out, option.Name + (option.Value.empty() ? "" : " " + option.Value), option.Help);
}

std::string Term(const Command& command) {
    return command.Name() + (command.Synopsis.empty() ? "" : " " + command.Synopsis);
}

} // namespace

std::string HelpText(const std::vector<const Command*>& shown,
                     const std::vector<const Command*>& table) {
    // Only the sizes are compared, so a list as long as the table counts as the whole help.
    const bool whole = shown.size() == table.size();
    std::string out;
    if (whole) {
        out += "Usage: " + std::string(Program) + " [OPTIONS] COMMAND [ARGS]\n\n";
        Paragraph(out, Intro);
        out += "\nCommands:\n";
    } else {
        // The first command gets "Usage: " and every later one gets "   or: ", so the lines stack
        // under one another.
        for (const Command* command : shown)
            out += (out.empty() ? "Usage: " : "   or: ") + std::string(Program) + " " +
                   Term(*command) + "\n";
        out += '\n';
    }
    for (const Command* command : shown)
        Entry(out, Term(*command), command->Summary);

    // Each group once, where a command first takes it.
    std::vector<const OptionGroup*> groups;
    // Groups are told apart by address, so a group that several commands share prints once, in the
    // order it is first used.
    for (const Command* command : shown)
        for (const OptionGroup* group : command->Options)
            if (std::find(groups.begin(), groups.end(), group) == groups.end())
                groups.push_back(group);
    for (const OptionGroup* group : groups)
        Group(out, *group);
    // The common options come after every command's own groups.
    Group(out, CommonOptions());

    // Commands whose codes say the same things, side by side.
    out += "\nExit status:\n";
    // Only neighbouring commands with the same ExitStatus text merge, so the table's order
    // decides. For example, two neighbours named a and b with one text give a single entry "a, b".
    for (std::size_t i = 0; i < shown.size();) {
        std::string names = shown[i]->Name();
        std::size_t next = i + 1;
        for (; next < shown.size() && shown[next]->ExitStatus == shown[i]->ExitStatus; ++next)
            names += ", " + shown[next]->Name();
        Entry(out, names, shown[i]->ExitStatus);
        i = next;
    }
    // ExitUsage, 64, applies to every command, so it is listed once at the end.
    Entry(out, "any command", std::to_string(ExitUsage) + " for a usage error");
    return out;
}

// For example: "keyvane-client: no command; see keyvane-client --help". When `about` is given, its
// name comes before "--help", pointing at that command's help.
std::string UsageLine(const UsageError& error, const Command* about) {
    return std::string(Program) + ": " + error.what() + "; see " + Program +
           (about ? " " + about->Name() : "") + " --help";
}

} // namespace keyvane
