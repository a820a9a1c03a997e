#pragma once

#include <string>

namespace keyvane {

// The directory of the running program, with its trailing separator,
// found from /proc/self/exe and never from the current directory.
std::string ProgramDirectory();

// `dir` with exactly one trailing separator.
std::string WithTrailingSeparator(std::string dir);

} // namespace keyvane
