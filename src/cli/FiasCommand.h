#pragma once

#include "cli/CommandLine.h"

namespace keyvane {

// fias: one key record as the PMS on a FIAS link.
const Command& FiasCommand();

} // namespace keyvane
