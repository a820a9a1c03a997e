#pragma once

#include "cli/CommandLine.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace keyvane {

// keyvane-client's commands, in the order its help lists them. A new
// command is a unit of its own and a row here.
const std::vector<const Command*>& ClientCommands();

// keyvane-client run with `args`, the words after its name: the command
// they name, or the help, or one line for a usage error. The exit code.
int RunClient(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace keyvane
