#pragma once

#include "cli/CommandLine.h"

namespace keyvane {

// token add: a new client of the HTTP API and its token.
const Command& TokenAddCommand();

} // namespace keyvane
