#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane {

struct Command;

// A command line that does not read. The message is one line saying why;
// the tool adds where to find help and ends with ExitUsage.
class UsageError : public std::runtime_error {
  public:
    // `command`: the command whose help to point at; none for the tool's.
    explicit UsageError(const std::string& message, const Command* command = nullptr)
        : std::runtime_error(message), command_(command) {}
    const Command* About() const { return command_; }

  private:
    const Command* command_;
};

// A whole number an option takes, from Min to Max.
struct NumberRange {
    long Min = 0;
    long Max = 0;
};

// One option, as the parser reads it and the help shows it. An option name
// takes a value in every command that has it, or in none.
struct CommandOption {
    std::string Name;  // "--room"
    std::string Value; // what it takes, as the help calls it ("NO"); empty: nothing
    std::string Help;
    std::optional<NumberRange> Number = std::nullopt; // checked as it is read
};

// Options that the help shows together under one title; commands that take
// the same options share a group.
struct OptionGroup {
    std::string Title; // "Options of issue"
    std::vector<CommandOption> Options;
};

class Invocation;

// One command of keyvane-client, a row of its table.
struct Command {
    std::vector<std::string> Words = {};     // what names it: {"token", "add"}
    std::vector<std::string> Arguments = {}; // what it takes besides options, by name: {"NAME"}
    std::string Synopsis = {};               // what follows the words in the help
    std::string Summary = {};                // what it does
    std::vector<const OptionGroup*> Options = {}; // beside CommonOptions()
    std::string ExitStatus = {};                  // what its exit codes say, ExitUsage aside
    int (*Run)(const Invocation&) = nullptr;

    // The words, as the help and the messages name the command.
    std::string Name() const;
};

// What every command takes: --host, --port, --timeout and --help.
const OptionGroup& CommonOptions();

// A command with what its command line gave, and where its output goes.
class Invocation {
  public:
    Invocation(const Command& command, std::map<std::string, std::string> values,
               std::vector<std::string> arguments, std::ostream& out, std::ostream& err);

    const Command& Which() const { return command_; }
    // The option's value as last given ("" for one that takes none);
    // nullopt when it was not given.
    std::optional<std::string> Value(std::string_view option) const;
    bool Given(std::string_view option) const { return Value(option).has_value(); }
    // A number option's value (its range checked already), or `fallback`.
    long Number(std::string_view option, long fallback) const;
    // The command's Arguments, as given.
    const std::vector<std::string>& Arguments() const { return arguments_; }

    // The door-lock server: --host and --port, 127.0.0.1 and 8886 unless given.
    std::string Host() const;
    std::uint16_t Port() const;
    // --timeout, 120 unless given; 0 waits for ever.
    int TimeoutSeconds() const;

    std::ostream& Out() const { return out_; }
    std::ostream& Err() const { return err_; }

  private:
    const Command& command_;
    std::map<std::string, std::string> values_;
    std::vector<std::string> arguments_;
    std::ostream& out_;
    std::ostream& err_;
};

// What a command line asks for: help, or a command to run.
struct CommandLine {
    // With --help: the commands whose help to show, all of them when the
    // words name none.
    std::vector<const Command*> HelpFor;
    bool Help = false;
    const Command* Chosen = nullptr;
    std::map<std::string, std::string> Values;
    std::vector<std::string> Arguments;
};

// Reads `args`, the words after the program's name, against `table`. The
// command is named by the first words that are not options; options come
// before, after or between them, as "--name value" or "--name=value"; after
// "--" every word is an argument. Throws UsageError.
CommandLine ReadCommandLine(const std::vector<std::string>& args,
                            const std::vector<const Command*>& table);

} // namespace keyvane
