#pragma once

#include <string>

namespace keyvane::test {

// The path of a program of this build: "keyvaned", "keyvane-client",
// "keyvane-migrate" or "encoder-sim". Throws for any other name.
std::string BuildProgram(const std::string& name);

} // namespace keyvane::test
