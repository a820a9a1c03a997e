#include "settings/SettingsCheck.h"

#include "common/TextConvert.h"
#include "settings/IniFile.h"
#include "settings/SettingsSection.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace keyvane {
namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

} // namespace

SettingsReport CheckSettings(const IniFile& ini,
                             std::span<const SettingsDeclaration* const> sections) {
    SettingsReport report;
    const std::string in = " in " + ini.Path();
    const std::vector<IniFile::Entry> entries = ini.Entries();

    // Every line's, read or not: a second copy of a key is no safer.
    for (const IniFile::Entry& e : entries)
        if (e.Value.find('\0') != std::string::npos)
            report.Problems.push_back("The setting " + e.Key + "=" + ShowControlBytes(e.Value) +
                                      in + " is invalid: it holds a zero byte.");
    // A profile value that does not convert reads as its default, as the
    // platform's reader has it; one out of its range would be another value.
    for (const SettingsDeclaration* section : sections)
        if (section->Style() == SettingsStyle::Profile)
            for (const SettingsProblem& p : section->Problems(ini))
                if (p.What != SettingsProblem::Kind::ZeroByte &&
                    p.What != SettingsProblem::Kind::Unread)
                    report.Problems.push_back(p.Message);

    std::map<std::string, int> seen;
    for (const std::string& name : ini.Sections())
        if (++seen[Lower(name)] == 2)
            report.Warnings.push_back("Section [" + name + "] appears more than once" + in +
                                      "; only the first is read.");
    std::map<std::pair<std::string, std::string>, int> keys;
    for (const IniFile::Entry& e : entries) {
        const int count = ++keys[{Lower(e.Section), Lower(e.Key)}];
        if (count == 2)
            report.Warnings.push_back("Key " + e.Key + " appears more than once under [" +
                                      e.Section + "]" + in + "; only the first is read.");
        // A section's keys may be declared by more than one reader (the
        // desk's encoders beside the link's own keys under [FiasOption]).
        const bool known =
            std::any_of(sections.begin(), sections.end(), [&](const SettingsDeclaration* s) {
                return IniFile::SameName(s->Name(), e.Section) && s->Declares(e.Key);
            });
        if (count == 1 && !known) {
            const std::string where =
                e.Section.empty() ? " before any section" : " under [" + e.Section + "]";
            report.Warnings.push_back("Key " + e.Key + where + in +
                                      " is read by nothing: misspelled, or under another section?");
        }
    }
    return report;
}

} // namespace keyvane
