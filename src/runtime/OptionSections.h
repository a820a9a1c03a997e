#pragma once

#include <span>

namespace keyvane {

class SettingsDeclaration;

// Every section of Option.ini that a reader of the programs declares, for
// the start-up check: a key that none of them declares is read by nothing.
// A new section is its declaration and a line here.
std::span<const SettingsDeclaration* const> OptionSections();

} // namespace keyvane
