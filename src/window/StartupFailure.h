#pragma once

#include <QString>

#include <exception>
#include <string>

namespace keyvane {

// What the operator is told when keyvane cannot start: in the window's
// language, what stopped it and what to do. A [FiasOption] value or a room
// file that does not read is named with its file; any other error keeps its
// own text. `iniPath` is the Option.ini in use.
QString StartupFailureText(const std::exception& error, const std::string& iniPath);

} // namespace keyvane
