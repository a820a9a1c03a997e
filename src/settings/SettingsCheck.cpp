#include "settings/SettingsCheck.h"

#include "common/TextConvert.h"
#include "settings/DoorlockSection.h"
#include "settings/IniFile.h"
#include "settings/SysOption.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace keyvane {
namespace {

// The sections that some reader takes, with the keys it knows; a section
// whose reader checks its own keys ([FiasOption]) has none listed.
struct KnownSection {
    const char* Name;
    const std::vector<std::string_view>* Keys;
};

std::vector<KnownSection> KnownSections() {
    return {{"SysOption", &TSysOption::SectionKeys()},
            {DoorlockSection::Name, &DoorlockSection::Keys()},
            {"FiasOption", nullptr},
            {"HttpOption", nullptr}};
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

} // namespace

SettingsReport CheckSettings(const IniFile& ini) {
    SettingsReport report;
    const std::string in = " in " + ini.Path();
    const std::vector<IniFile::Entry> entries = ini.Entries();

    for (const IniFile::Entry& e : entries)
        if (e.Value.find('\0') != std::string::npos)
            report.Problems.push_back("The setting " + e.Key + "=" + ShowControlBytes(e.Value) +
                                      in + " is invalid: it holds a zero byte.");
    for (const auto& [setting, rule] : DoorlockSection::Read(ini).RangeProblems())
        report.Problems.push_back("The setting " + setting + in + " is invalid: " + rule + ".");
    for (const auto& [setting, rule] : TSysOption::KeepingProblems(ini))
        report.Problems.push_back("The setting " + setting + in + " is invalid: " + rule + ".");

    std::map<std::string, int> sections;
    for (const std::string& name : ini.Sections())
        if (++sections[Lower(name)] == 2)
            report.Warnings.push_back("Section [" + name + "] appears more than once" + in +
                                      "; only the first is read.");
    std::map<std::pair<std::string, std::string>, int> keys;
    const auto known = KnownSections();
    for (const IniFile::Entry& e : entries) {
        if (++keys[{Lower(e.Section), Lower(e.Key)}] == 2)
            report.Warnings.push_back("Key " + e.Key + " appears more than once under [" +
                                      e.Section + "]" + in + "; only the first is read.");
        const auto section = std::find_if(known.begin(), known.end(), [&](const KnownSection& k) {
            return IniFile::SameName(k.Name, e.Section);
        });
        const bool knownKey =
            section != known.end() &&
            (!section->Keys ||
             std::any_of(section->Keys->begin(), section->Keys->end(),
                         [&](std::string_view k) { return IniFile::SameName(k, e.Key); }));
        const std::string where =
            e.Section.empty() ? " before any section" : " under [" + e.Section + "]";
        if (!knownKey && keys[{Lower(e.Section), Lower(e.Key)}] == 1)
            report.Warnings.push_back("Key " + e.Key + where + in +
                                      " is read by nothing: misspelled, or under another section?");
    }
    return report;
}

} // namespace keyvane
