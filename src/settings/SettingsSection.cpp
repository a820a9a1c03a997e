/*
 * Implements the non-template parts of SettingsDeclaration: the case-blind key test, the range
 * test behind RangeProblem, how a key's text is taken in each style, and the wording of a
 * problem's message. SettingsSection's readers call ValueText and Problem for every key they read.
 */
#include "settings/SettingsSection.h"

#include "settings/IniFile.h"

namespace keyvane {

SettingsDeclaration::SettingsDeclaration(std::string name, SettingsStyle style,
                                         std::vector<Declared> keys)
    : name_(std::move(name)), style_(style), keys_(std::move(keys)) {}

bool SettingsDeclaration::Declares(std::string_view key) const {
    return std::any_of(keys_.begin(), keys_.end(),
                       [&](const Declared& d) { return IniFile::SameName(d.Key, key); });
}

std::string SettingsDeclaration::RangeProblem(std::string_view key, std::int64_t value) const {
    // Unlike Declares, this matches the key's case exactly; a key declared without a range never
    // yields a rule.
    for (const Declared& d : keys_)
        if (d.Key == key && d.Within && (value < d.Within->Least || value > d.Within->Most))
            return d.RangeRule;
    return {};
}

std::optional<std::string> SettingsDeclaration::ValueText(const IniFile& ini, std::string_view key,
                                                          bool whole) const {
    // HasKey is what tells an absent key from a present empty one.
    if (!ini.HasKey(name_, key))
        return std::nullopt;
    const bool strict = style_ == SettingsStyle::Strict;
    // A strict section or a whole key reads without limit; any other text stops at 2047
    // characters.
    std::string text = ini.ReadString(
        name_, key, "", strict || whole ? IniFile::WholeValue : IniFile::MaxValueLength);
    // In a strict section an empty value counts as absent, so the key keeps its default.
    if (strict && text.empty())
        return std::nullopt;
    return text;
}

SettingsProblem SettingsDeclaration::Problem(const IniFile& ini, SettingsProblem::Kind what,
                                             std::string_view key, std::string shown,
                                             std::string_view rule) const {
    // Strict messages name the section as well as the file, since strict sections share one file.
    const std::string where = style_ == SettingsStyle::Strict
                                  ? " in [" + name_ + "] of " + ini.Path()
                                  : " in " + ini.Path();
    std::string message = "The setting " + std::string(key) + "=" + shown + where +
                          " is invalid: " + std::string(rule) + ".";
    return {what, std::string(key), std::move(shown), std::move(message)};
}

std::string SettingsDeclaration::NumberRule(std::string_view key, SettingsRange range) {
    return std::string(key) + " is a number from " + std::to_string(range.Least) + " to " +
           std::to_string(range.Most);
}

} // namespace keyvane
