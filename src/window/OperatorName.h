#pragma once

#include <string>

namespace keyvane {

// Who works the window: the system user the program runs as, by name (its
// number when the user database has none), for the log and the intents.
std::string OperatorName();

} // namespace keyvane
