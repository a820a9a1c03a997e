#pragma once

#include <span>
#include <string>
#include <vector>

namespace keyvane {

class IniFile;
class SettingsDeclaration;

// What start-up says of Option.ini beyond its values: problems stop it,
// warnings are logged and written to standard error.
struct SettingsReport {
    // A value with a zero byte (read up to it, it would be another value),
    // a number of a profile section out of its range; each names the key
    // and the file. A strict section's reader refuses its own values.
    std::vector<std::string> Problems;
    // A section or key that appears more than once (only the first is
    // read), and a key that no section declares (misspelled, or under
    // another section): either can leave a setting such as AllowedClients
    // unread without a word.
    std::vector<std::string> Warnings;
};

// The file against the sections that the program's readers declare.
SettingsReport CheckSettings(const IniFile& ini,
                             std::span<const SettingsDeclaration* const> sections);

} // namespace keyvane
