/*
 * Checks how the client reads its command line against the table from ClientCommands. Options may
 * stand anywhere among a command's words, and each mistake comes out as one usage line with
 * ExitUsage. --help anywhere selects whose help RunClient prints, with ExitOk. The table must stay
 * consistent, and the whole help text that help2man builds on must carry every command and option.
 * Read runs ReadCommandLine over the client table, and Names turns command lists into names so
 * they compare by value.
 */
#include "cli/CommandLine.h"
#include "cli/CommandHelp.h"
#include "cli/CommandTable.h"
#include "cli/ExitStatus.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace keyvane::test {
namespace {

using Args = std::vector<std::string>;

CommandLine Read(const Args& args) {
    return ReadCommandLine(args, ClientCommands());
}

// Keeps the list's order, so two lists are equal only when the commands come in the same order.
std::vector<std::string> Names(const std::vector<const Command*>& commands) {
    std::vector<std::string> names;
    for (const Command* command : commands)
        names.push_back(command->Name());
    return names;
}

// "--port=9000" and "--port" "9000" give the same Values entry, keyed by the option with its
// dashes; words left after the command's own are Arguments.
TEST(CommandLineTest, OptionsComeBeforeAfterOrBetweenTheCommandsWords) {
    const struct {
        Args Line;
        std::string Command;
        std::map<std::string, std::string> Values;
        Args Arguments;
    } cases[] = {
        {{"read", "--port", "9000"}, "read", {{"--port", "9000"}}, {}},
        {{"--port", "9000", "read"}, "read", {{"--port", "9000"}}, {}},
        {{"--port=9000", "read", "--timeout=0"},
         "read",
         {{"--port", "9000"}, {"--timeout", "0"}},
         {}},
        // A command's own option before its words.
        {{"--home", "/d", "token", "list"}, "token list", {{"--home", "/d"}}, {}},
        {{"token", "--scopes", "read", "add", "kiosk"},
         "token add",
         {{"--scopes", "read"}},
         {"kiosk"}},
        {{"http", "--url", "http://h:1", "read", "--encoder", "2"},
         "http read",
         {{"--url", "http://h:1"}, {"--encoder", "2"}},
         {}},
        // A value is the next word, whatever it looks like; the last one given counts.
        {{"issue", "--guest", "--copy", "--room", "1", "--room", "2"},
         "issue",
         {{"--guest", "--copy"}, {"--room", "2"}},
         {}},
        {{"fias", "--connect", "a:1", "KZ|KC1|WS7|"},
         "fias",
         {{"--connect", "a:1"}},
         {"KZ|KC1|WS7|"}},
        // After "--" every word is an argument.
        {{"token", "remove", "--", "--home"}, "token remove", {}, {"--home"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.Line));
        // Chosen must be set for every case here; a null would mean the words matched no command.
        const CommandLine line = Read(c.Line);
        ASSERT_NE(line.Chosen, nullptr);
        EXPECT_EQ(line.Chosen->Name(), c.Command);
        EXPECT_EQ(line.Values, c.Values);
        EXPECT_EQ(line.Arguments, c.Arguments);
        // None of these lines mentions --help, so Help stays false.
        EXPECT_FALSE(line.Help);
    }
}

// The hint names the command's own help once a command is known, and the general help otherwise:
// "--prot 1" alone points to keyvane-client --help, while "read --prot 1" points to keyvane-client
// read --help.
TEST(CommandLineTest, AMistakeIsOneLineThatNamesItAndTheHelpToRead) {
    const struct {
        Args Line;
        const char* Said;
    } cases[] = {
        {{}, "no command; see keyvane-client --help"},
        {{"--prot", "1"}, "unknown option --prot; see keyvane-client --help"},
        {{"frob"}, "unknown command 'frob'; see keyvane-client --help"},
        {{"token"}, "token needs add, list or remove; see keyvane-client --help"},
        {{"token", "frob"}, "unknown command 'token frob'; see keyvane-client --help"},
        {{"read", "--prot", "1"}, "unknown option --prot; see keyvane-client read --help"},
        {{"read", "--room", "1"}, "read takes no option --room; see keyvane-client read --help"},
        {{"read", "extra"}, "read: unexpected 'extra'; see keyvane-client read --help"},
        {{"issue", "--room"}, "--room needs a value; see keyvane-client issue --help"},
        {{"issue", "--copy=yes"}, "--copy takes no value; see keyvane-client issue --help"},
        {{"--port", "70000", "read"},
         "--port takes a whole number from 1 to 65535, not '70000'; see keyvane-client read "
         "--help"},
        {{"read", "--timeout", "-1"},
         "--timeout takes a whole number from 0 to 86400, not '-1'; see keyvane-client read "
         "--help"},
        {{"http", "read", "--encoder", "1x"},
         "--encoder takes a whole number from 1 to 1000000, not '1x'; see keyvane-client http read "
         "--help"},
        {{"send"}, "send needs one FILE; see keyvane-client send --help"},
        {{"http", "checkout"},
         "http checkout needs one ROOM; see keyvane-client http checkout --help"},
        // What a command finds wrong when it runs reads the same.
        {{"issue", "--room", "1"},
         "issue needs --room, --checkin and --checkout; see keyvane-client issue --help"},
        {{"issue", "--room", "1", "--checkin", "2024-05-01", "--checkout", "2024-05-02 12:00"},
         "--checkin wants \"yyyy-MM-dd hh:mm:ss\", not '2024-05-01'; see keyvane-client issue "
         "--help"},
        {{"fias", "--listen", "5010", "--connect", "h:1", "KZ|KC1|WS7|"},
         "fias needs one of --listen and --connect; see keyvane-client fias --help"},
        {{"fias", "--listen", "5010", "XX|"},
         "fias needs a key record (KR, KD, KZ or KM), such as \"KR|KC1|WS7|RN208|KTN|GD261218|\"; "
         "see keyvane-client fias --help"},
        {{"token", "add", "kiosk", "--scopes", "all"},
         "--scopes takes keys, read and status, comma-separated; see keyvane-client token add "
         "--help"},
        {{"http", "status", "--token", "t", "--token-file", "f"},
         "give --token or --token-file, not both; see keyvane-client http status --help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.Line));
        std::ostringstream out, err;
        // The same ExitUsage and wording come from the reader's mistakes and from those a command
        // finds while it runs, such as a bad --checkin.
        EXPECT_EQ(RunClient(c.Line, out, err), ExitUsage);
        // The whole of stderr is the "keyvane-client: " prefix, the text and one newline.
        EXPECT_EQ(err.str(), std::string("keyvane-client: ") + c.Said + "\n");
        EXPECT_EQ(out.str(), "");
    }
}

// --help wins over an unknown command, extra words and unknown options alike: "--help frob" shows
// the whole help, and "--help http checkout extra --prot" shows http checkout's.
TEST(CommandLineTest, HelpAnywhereShowsTheCommandsItNames) {
    const struct {
        Args Line;
        std::vector<std::string> Shown; // empty: the whole help
    } cases[] = {
        {{"--help"}, {}},
        {{"--help", "frob"}, {}},
        {{"read", "--help"}, {"read"}},
        {{"--help", "http", "checkout", "extra", "--prot"}, {"http checkout"}},
        {{"token", "--help"}, {"token add", "token list", "token remove"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.Line));
        const CommandLine line = Read(c.Line);
        EXPECT_TRUE(line.Help);
        // An empty Shown stands for every command in table order, so "token --help" must list
        // exactly its three subcommands in that order.
        EXPECT_EQ(Names(line.HelpFor), c.Shown.empty() ? Names(ClientCommands()) : c.Shown);
        std::ostringstream out, err;
        EXPECT_EQ(RunClient(c.Line, out, err), ExitOk);
        EXPECT_TRUE(out.str().starts_with("Usage: keyvane-client ")) << out.str();
        EXPECT_EQ(err.str(), "");
    }
}

// The reader finds a command's words before it knows the command, so an
// option must take a value in every command that has it or in none; and a
// row's words and options must not be taken twice.
TEST(CommandLineTest, TheTableNamesEachCommandAndOptionOnce) {
    // Maps each option name to whether it takes a value, across all commands.
    std::map<std::string, bool> takesValue;
    std::set<std::vector<std::string>> words;
    for (const Command* command : ClientCommands()) {
        SCOPED_TRACE(command->Name());
        // Words already in the set make insert fail, so two rows with the same words are caught
        // here.
        EXPECT_TRUE(words.insert(command->Words).second);
        EXPECT_FALSE(command->Summary.empty());
        EXPECT_FALSE(command->ExitStatus.empty());
        EXPECT_NE(command->Run, nullptr);
        std::set<std::string> names;
        std::vector<const OptionGroup*> groups = command->Options;
        // The common options join each command's own groups, so a command cannot define one of
        // them again.
        groups.push_back(&CommonOptions());
        for (const OptionGroup* group : groups)
            for (const CommandOption& option : group->Options) {
                SCOPED_TRACE(option.Name);
                EXPECT_TRUE(option.Name.starts_with("--"));
                EXPECT_TRUE(names.insert(option.Name).second);
                // emplace keeps the first entry for a name, so a later command that disagrees
                // about the value fails the next check.
                const auto [known, added] = takesValue.emplace(option.Name, !option.Value.empty());
                EXPECT_EQ(known->second, !option.Value.empty());
            }
    }
}

// help2man makes the manual page from the whole help: every command and
// every option is in it, each once under its command's group, in lines a
// terminal shows whole.
TEST(CommandLineTest, TheWholeHelpNamesEveryCommandAndOption) {
    const std::string help = HelpText(ClientCommands(), ClientCommands());
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 79u) << line;
    for (const Command* command : ClientCommands()) {
        SCOPED_TRACE(command->Name());
        // Each command appears as "  name synopsis", with the space added only when the synopsis
        // is not empty.
        EXPECT_NE(help.find("\n  " + command->Name() + (command->Synopsis.empty() ? "" : " ") +
                            command->Synopsis),
                  std::string::npos);
        for (const OptionGroup* group : command->Options) {
            // Options are searched for from their group's title onward, so each must appear after
            // that title.
            const std::size_t at = help.find("\n" + group->Title + ":\n");
            ASSERT_NE(at, std::string::npos) << group->Title;
            for (const CommandOption& option : group->Options)
                EXPECT_NE(help.find("\n  " + option.Name, at), std::string::npos) << option.Name;
        }
    }
    for (const CommandOption& option : CommonOptions().Options)
        EXPECT_NE(help.find("\n  " + option.Name + " "), std::string::npos) << option.Name;
    // The exit-status part of the help must state the value 64 for a usage error.
    EXPECT_NE(help.find("64 for a usage error"), std::string::npos);
}

TEST(CommandLineTest, ACommandsHelpHasItsOptionsAndNoOthers) {
    std::ostringstream out, err;
    ASSERT_EQ(RunClient({"http", "read", "--help"}, out, err), ExitOk);
    const std::string help = out.str();
    // The usage line shows the command's words with its synopsis and nothing else.
    EXPECT_TRUE(help.starts_with("Usage: keyvane-client http read [--encoder N]\n")) << help;
    for (const char* option : {"--encoder N", "--url URL", "--token-file FILE", "--port PORT"})
        EXPECT_NE(help.find(std::string("\n  ") + option), std::string::npos) << option;
    // Options of other commands must not appear in this command's help.
    for (const char* other : {"--room", "--listen", "--scopes", "--idempotency-key"})
        EXPECT_EQ(help.find(other), std::string::npos) << other;
    // The exit-status section lists http read's own line, spaced into its column.
    EXPECT_NE(help.find("\n  http read          0 for a 2xx answer"), std::string::npos) << help;
}

} // namespace
} // namespace keyvane::test
