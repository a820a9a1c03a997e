#pragma once

#include "cli/CommandLine.h"

namespace keyvane {

// read: a ReadCard request to the door-lock port.
const Command& ReadCommand();

} // namespace keyvane
