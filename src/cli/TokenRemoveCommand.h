#pragma once

#include "cli/CommandLine.h"

namespace keyvane {

// token remove: a client of the HTTP API refused from now on.
const Command& TokenRemoveCommand();

} // namespace keyvane
