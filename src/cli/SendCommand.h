#pragma once

#include "cli/CommandLine.h"

namespace keyvane {

// send FILE: a request of any bytes to the door-lock port.
const Command& SendCommand();

} // namespace keyvane
