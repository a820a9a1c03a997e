#pragma once

#include "cli/CommandLine.h"

namespace keyvane {

// http read: the card on an encoder, through the HTTP API.
const Command& HttpReadCommand();

} // namespace keyvane
