#pragma once

#include <string>
#include <vector>

namespace keyvane {

class IniFile;

// What start-up says of Option.ini beyond its values: problems stop it,
// warnings are logged and written to standard error.
struct SettingsReport {
    // A value with a zero byte (read up to it, it would be another value),
    // a number out of its range; each names the key and the file.
    std::vector<std::string> Problems;
    // A section or key that appears more than once (only the first is
    // read), and a key that no reader knows (misspelled, or under another
    // section): either can leave a setting such as AllowedClients unread
    // without a word.
    std::vector<std::string> Warnings;
};

SettingsReport CheckSettings(const IniFile& ini);

} // namespace keyvane
