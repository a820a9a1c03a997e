#pragma once

#include "cli/CommandLine.h"

namespace keyvane {

// http checkout: the end of a room's stay, through the HTTP API.
const Command& HttpCheckoutCommand();

} // namespace keyvane
