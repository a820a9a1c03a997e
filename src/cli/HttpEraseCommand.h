#pragma once

#include "cli/CommandLine.h"

namespace keyvane {

// http erase: the card on an encoder erased, through the HTTP API.
const Command& HttpEraseCommand();

} // namespace keyvane
