/*
 * Reads keyvane-client's argument words against the command table in two passes. Pieces cuts the
 * words into plain words and options before the command is known, and Choose takes the command
 * whose words make the longest prefix. ReadCommandLine then checks each option against that
 * command, checks number ranges and counts the arguments. Every refusal is a UsageError, which
 * points at the chosen command once there is one. Invocation hands the result to the command's
 * Run, with defaults for host, port and timeout.
 */
#include "cli/CommandLine.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace keyvane {
namespace {

constexpr const char* DefaultHost = "127.0.0.1";
constexpr long DefaultPort = 8886;
constexpr long DefaultTimeoutSeconds = 120;

// Joins the first `count` words with blanks; a `count` larger than the list takes every word.
std::string Joined(const std::vector<std::string>& words, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count && i < words.size(); ++i)
        text += (i ? " " : "") + words[i];
    return text;
}

// "a", "a or b", "a, b or c" (or with "and").
std::string Listed(const std::vector<std::string>& items, const std::string& conjunction) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " " + conjunction + " " : ", ") + items[i];
    return text;
}

bool StartsWith(const std::vector<std::string>& words, const std::vector<std::string>& prefix) {
    // An empty prefix matches any words.
    return prefix.size() <= words.size() && std::equal(prefix.begin(), prefix.end(), words.begin());
}

// "--name" of "--name" or "--name=value", and the value after "=".
std::pair<std::string, std::optional<std::string>> Split(const std::string& word) {
    // The split is at the first '=', so "--x=a=b" gives the value "a=b". "--x=" gives an empty
    // value that still counts as given.
    const std::size_t equals = word.find('=');
    if (equals == std::string::npos)
        return {word, std::nullopt};
    return {word.substr(0, equals), word.substr(equals + 1)};
}

bool IsOption(const std::string& word) {
    // A bare "--" (size 2) and a "-x" are not options; Pieces treats the bare "--" as the end of
    // options.
    return word.size() > 2 && word.starts_with("--");
}

const CommandOption* Find(const OptionGroup& group, const std::string& name) {
    for (const CommandOption& option : group.Options)
        if (option.Name == name)
            return &option;
    return nullptr;
}

const CommandOption* Find(const Command& command, const std::string& name) {
    // The common options are searched before the command's own groups, so a common name wins.
    if (const CommandOption* option = Find(CommonOptions(), name))
        return option;
    for (const OptionGroup* group : command.Options)
        if (const CommandOption* option = Find(*group, name))
            return option;
    return nullptr;
}

// The option `name` of whichever command has it.
const CommandOption* FindAnywhere(const std::vector<const Command*>& table,
                                  const std::string& name) {
    // Takes the option from the first command in table order that has it. Which one is found does
    // not change whether it takes a value, since a name takes a value in every command or in none.
    for (const Command* command : table)
        if (const CommandOption* option = Find(*command, name))
            return option;
    return nullptr;
}

// A word of the command line, or an option with its value: given after
// "=", or the next word when the option takes one.
struct Piece {
    std::string Text; // the word, or the option's name
    bool IsOption = false;
    std::optional<std::string> Value;
};

// The command line cut into pieces. Options may come before the command's
// words, so this is done before the command is known, by what each option
// takes wherever it is; an option that no command has takes nothing.
std::vector<Piece> Pieces(const std::vector<std::string>& args,
                          const std::vector<const Command*>& table) {
    std::vector<Piece> pieces;
    bool onlyWords = false;
    // After the first "--", every word is a plain word, even one that starts with "--". Only that
    // first "--" is dropped; a later one is kept as a word.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (onlyWords || !IsOption(word)) {
            if (word == "--" && !onlyWords)
                onlyWords = true;
            else
                pieces.push_back({word, false, std::nullopt});
            continue;
        }
        auto [name, value] = Split(word);
        const CommandOption* option = FindAnywhere(table, name);
        // "--port 80" takes the next word as its value even when that word starts with "--". At
        // the end of `args` there is no value, and ReadCommandLine reports it. An option that no
        // command has never takes the next word.
        if (!value && option && !option->Value.empty() && i + 1 < args.size())
            value = args[++i];
        pieces.push_back({name, true, value});
    }
    return pieces;
}

// The command with the most of its words first in `words`.
const Command* Choose(const std::vector<std::string>& words,
                      const std::vector<const Command*>& table) {
    // Only a strictly longer match replaces the one found, so a tie keeps the command that comes
    // earlier in the table.
    const Command* chosen = nullptr;
    for (const Command* command : table)
        if (StartsWith(words, command->Words) &&
            (!chosen || command->Words.size() > chosen->Words.size()))
            chosen = command;
    return chosen;
}

// Why `words` name no command.
[[noreturn]] void NoCommand(const std::vector<std::string>& words,
                            const std::vector<const Command*>& table) {
    // With commands "x y" and "x z": the words {"x"} give "x needs y or z", {"x", "q"} gives
    // "unknown command 'x q'", and {"q"} gives "unknown command 'q'".
    if (words.empty())
        throw UsageError("no command");
    // The longest start of the words that begins some command's words.
    std::size_t known = 0;
    // n stays below the command's own length, so only proper prefixes count; a full match would
    // already have been chosen. Each match raises `known`, and each later search starts past it.
    for (const Command* command : table)
        for (std::size_t n = known + 1; n <= words.size() && n < command->Words.size(); ++n)
            if (std::equal(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n),
                           command->Words.begin()))
                known = n;
    if (known == 0 || known < words.size())
        throw UsageError("unknown command '" + Joined(words, known + 1) + "'");
    std::vector<std::string> next;
    // `seen` keeps each possible next word once, in table order.
    std::set<std::string> seen;
    for (const Command* command : table)
        if (command->Words.size() > known && StartsWith(command->Words, words) &&
            seen.insert(command->Words[known]).second)
            next.push_back(command->Words[known]);
    throw UsageError(Joined(words, known) + " needs " + Listed(next, "or"));
}

// Only options with a NumberRange are checked. from_chars must use the whole text, so "80x" or "
// 80" fail as surely as a number out of range. The value is kept as text and parsed again by
// Invocation::Number.
std::string Checked(const CommandOption& option, const std::string& value, const Command& command) {
    if (!option.Number)
        return value;
    long number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size() || number < option.Number->Min ||
        number > option.Number->Max)
        throw UsageError(option.Name + " takes a whole number from " +
                             std::to_string(option.Number->Min) + " to " +
                             std::to_string(option.Number->Max) + ", not '" + value + "'",
                         &command);
    return value;
}

} // namespace

std::string Command::Name() const {
    return Joined(Words, Words.size());
}

// Built once. The help texts put in the default constants, so they always show the values used.
const OptionGroup& CommonOptions() {
    static const OptionGroup group{
        "Options",
        {
            {"--host", "HOST",
             "server: a name, or an IPv4 or IPv6 address (default " + std::string(DefaultHost) +
                 "); keyvaned and keyvane listen on IPv4"},
            {"--port", "PORT", "port (default " + std::to_string(DefaultPort) + ")",
             NumberRange{1, 65535}},
            {"--timeout", "SECS",
             "give up waiting for the reply after SECS seconds (default " +
                 std::to_string(DefaultTimeoutSeconds) +
                 "; 0 waits for ever); for fias, the whole exchange from waiting for the lock "
                 "side to the answer",
             NumberRange{0, 86400}},
            {"--help", "", "this text; after a command, that command's"},
        }};
    return group;
}

Invocation::Invocation(const Command& command, std::map<std::string, std::string> values,
                       std::vector<std::string> arguments, std::ostream& out, std::ostream& err)
    : command_(command), values_(std::move(values)), arguments_(std::move(arguments)), out_(out),
      err_(err) {}

std::optional<std::string> Invocation::Value(std::string_view option) const {
    const auto found = values_.find(std::string(option));
    if (found == values_.end())
        return std::nullopt;
    return found->second;
}

// stol gets text that Checked has already passed for range options; any option not given gives
// `fallback`.
long Invocation::Number(std::string_view option, long fallback) const {
    const auto value = Value(option);
    return value ? std::stol(*value) : fallback;
}

std::string Invocation::Host() const {
    return Value("--host").value_or(DefaultHost);
}

std::uint16_t Invocation::Port() const {
    // The range 1 to 65535 is checked as the option is read, so the cast cannot wrap.
    return static_cast<std::uint16_t>(Number("--port", DefaultPort));
}

// The range 0 to 86400 is checked as the option is read, so the value fits an int.
int Invocation::TimeoutSeconds() const {
    return static_cast<int>(Number("--timeout", DefaultTimeoutSeconds));
}

// The first pass only sorts the pieces: plain words name the command, --help is noted, and an
// unknown option is remembered for later.
CommandLine ReadCommandLine(const std::vector<std::string>& args,
                            const std::vector<const Command*>& table) {
    const std::vector<Piece> pieces = Pieces(args, table);
    std::vector<std::string> words;
    std::string unknown; // the first option that no command has
    CommandLine line;
    for (const Piece& piece : pieces) {
        if (!piece.IsOption)
            words.push_back(piece.Text);
        else if (piece.Text == "--help")
            line.Help = true;
        else if (unknown.empty() && !FindAnywhere(table, piece.Text))
            unknown = piece.Text;
    }
    const Command* chosen = Choose(words, table);
    // With --help nothing else is checked, so bad values, unknown options and missing arguments
    // are ignored. The help covers the chosen command alone, or else every command whose words
    // begin with the words given, or else the whole table.
    if (line.Help) {
        for (const Command* command : table)
            if (chosen ? command == chosen : StartsWith(command->Words, words))
                line.HelpFor.push_back(command);
        if (line.HelpFor.empty())
            line.HelpFor = table;
        return line;
    }
    // An unknown option is reported ahead of an unknown command.
    if (!chosen && !unknown.empty())
        throw UsageError("unknown option " + unknown);
    if (!chosen)
        NoCommand(words, table);
    line.Chosen = chosen;

    // The command's words are the first plain words, so skipping that many plain words leaves its
    // arguments, whatever options come between them.
    std::size_t ownWords = chosen->Words.size(); // the rest are its arguments
    for (const Piece& piece : pieces) {
        if (!piece.IsOption) {
            if (ownWords > 0)
                --ownWords;
            else
                line.Arguments.push_back(piece.Text);
            continue;
        }
        const std::string& name = piece.Text;
        const CommandOption* option = Find(*chosen, name);
        // An option that only other commands take gives "takes no option" rather than "unknown
        // option".
        if (!option)
            throw UsageError(FindAnywhere(table, name) ? chosen->Name() + " takes no option " + name
                                                       : "unknown option " + name,
                             chosen);
        if (option->Value.empty() && piece.Value)
            throw UsageError(name + " takes no value", chosen);
        if (!option->Value.empty() && !piece.Value)
            throw UsageError(name + " needs a value", chosen);
        // When an option is repeated, its last value wins. An option that takes no value is stored
        // as "", so that Given still finds it.
        line.Values[name] = piece.Value ? Checked(*option, *piece.Value, *chosen) : "";
    }
    const std::vector<std::string>& wanted = chosen->Arguments;
    // The message names the first argument past those wanted.
    if (line.Arguments.size() > wanted.size())
        throw UsageError(chosen->Name() + ": unexpected '" + line.Arguments[wanted.size()] + "'",
                         chosen);
    if (line.Arguments.size() < wanted.size()) {
        std::vector<std::string> missing(
            wanted.begin() + static_cast<std::ptrdiff_t>(line.Arguments.size()), wanted.end());
        // With wanted {"A", "B"} and none given, the message is "needs A and B"; with only "A"
        // missing, it is "needs one A".
        throw UsageError(chosen->Name() + " needs " + (missing.size() == 1 ? "one " : "") +
                             Listed(missing, "and"),
                         chosen);
    }
    return line;
}

} // namespace keyvane
