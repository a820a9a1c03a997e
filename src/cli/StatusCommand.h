#pragma once

#include "cli/CommandLine.h"

namespace keyvane {

// status: who holds the FIAS link of the desks that share a record store.
const Command& StatusCommand();

} // namespace keyvane
