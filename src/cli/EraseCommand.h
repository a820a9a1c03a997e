#pragma once

#include "cli/CommandLine.h"

namespace keyvane {

// erase: an EraseCard request to the door-lock port.
const Command& EraseCommand();

} // namespace keyvane
