#pragma once

#include "cli/CommandLine.h"

namespace keyvane {

// http issue: a guest card through the HTTP API, as a kiosk asks for it.
const Command& HttpIssueCommand();

} // namespace keyvane
