#pragma once

#include "common/DateTime.h"

#include <string>

namespace keyvane::test {

TDateTime At(const char* text); // "yyyy-M-d h:m[:s]"
std::string Text(TDateTime t);  // as the record store writes it

} // namespace keyvane::test
