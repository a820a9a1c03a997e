#pragma once

#include "cli/CommandLine.h"

#include <string>
#include <vector>

namespace keyvane {

// keyvane-client's help, made from its table so that it names every
// command and option it reads: with `shown` the whole table, the whole
// help (its manual page is made from that); else the help of those
// commands, their options and exit codes.
std::string HelpText(const std::vector<const Command*>& shown,
                     const std::vector<const Command*>& table);

// The one line a usage error prints: what is wrong and where the help is,
// that of the command when the error is about one.
std::string UsageLine(const UsageError& error, const Command* about);

} // namespace keyvane
