#pragma once

#include "cli/CommandLine.h"

namespace keyvane {

// issue: an IssueCard request to the door-lock port.
const Command& IssueCommand();

} // namespace keyvane
