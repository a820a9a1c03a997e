#pragma once

#include "cli/CommandLine.h"

namespace keyvane {

// token list: the HTTP API's clients and their scopes.
const Command& TokenListCommand();

} // namespace keyvane
