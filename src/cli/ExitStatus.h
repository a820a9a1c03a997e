#pragma once

namespace keyvane {

// keyvane-client's exit codes: what each means for a command is in the
// command's row (Command::ExitStatus), and the help shows it.
enum ExitCode : int {
    ExitOk = 0,
    ExitFailed = 1,  // an answer came, and it is a failure
    ExitNoReply = 2, // no answer came
    ExitUsage = 64,  // the command line does not read (sysexits' EX_USAGE)
};

} // namespace keyvane
