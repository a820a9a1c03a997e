/*
 * Holds keyvane-client's command table and runs one command line against it. The line is read;
 * then either the help is printed or the chosen command's Run gets an Invocation on `out` and
 * `err`. A UsageError thrown by the reading or by Run itself becomes one line on `err` and
 * ExitUsage.
 */
#include "cli/CommandTable.h"

#include "cli/CommandHelp.h"
#include "cli/EraseCommand.h"
#include "cli/ExitStatus.h"
#include "cli/FiasCommand.h"
#include "cli/HttpCheckoutCommand.h"
#include "cli/HttpEraseCommand.h"
#include "cli/HttpIssueCommand.h"
#include "cli/HttpReadCommand.h"
#include "cli/HttpStatusCommand.h"
#include "cli/IssueCommand.h"
#include "cli/ReadCommand.h"
#include "cli/SendCommand.h"
#include "cli/StatusCommand.h"
#include "cli/TokenAddCommand.h"
#include "cli/TokenListCommand.h"
#include "cli/TokenRemoveCommand.h"

#include <ostream>

namespace keyvane {

const std::vector<const Command*>& ClientCommands() {
    // Built once, on the first call. Its order is the order of the help, of option groups first
    // seen, and of ties in Choose.
    static const std::vector<const Command*> table = {
        &IssueCommand(),        &ReadCommand(),       &EraseCommand(),    &SendCommand(),
        &FiasCommand(),         &StatusCommand(),     &TokenAddCommand(), &TokenListCommand(),
        &TokenRemoveCommand(),  &HttpIssueCommand(),  &HttpReadCommand(), &HttpEraseCommand(),
        &HttpCheckoutCommand(), &HttpStatusCommand(),
    };
    return table;
}

int RunClient(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const std::vector<const Command*>& table = ClientCommands();
    const Command* chosen = nullptr;
    try {
        const CommandLine line = ReadCommandLine(args, table);
        if (line.Help) {
            out << HelpText(line.HelpFor, table);
            return ExitOk;
        }
        // `chosen` is set before Run, so a UsageError thrown inside Run without a command of its
        // own still points at this command's help.
        chosen = line.Chosen;
        return chosen->Run(Invocation(*chosen, line.Values, line.Arguments, out, err));
    } catch (const UsageError& e) {
        // The error's own command comes first, then the chosen one; with neither, the help pointed
        // at is the tool's.
        err << UsageLine(e, e.About() ? e.About() : chosen) << '\n';
        return ExitUsage;
    }
}

} // namespace keyvane
