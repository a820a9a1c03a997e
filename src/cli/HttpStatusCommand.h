#pragma once

#include "cli/CommandLine.h"

namespace keyvane {

// http status: the desk's status, through the HTTP API.
const Command& HttpStatusCommand();

} // namespace keyvane
