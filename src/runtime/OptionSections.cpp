/*
 * Holds one fixed static array with one settings declaration for each section of Option.ini that
 * the start-up check compares keys against. The returned span points into that array and stays
 * valid for the whole run.
 */
#include "runtime/OptionSections.h"

#include "desk/EncoderDirectory.h"
#include "fias/FiasOptions.h"
#include "http/HttpOptions.h"
#include "settings/DoorlockSection.h"
#include "settings/SettingsSection.h"
#include "settings/SysOption.h"

namespace keyvane {

std::span<const SettingsDeclaration* const> OptionSections() {
    static const SettingsDeclaration* const sections[] = {
        &TSysOption::Section(),
        &DoorlockSection::Section(),
        &FiasOptions::Section(),
        &EncoderDirectory::Section(),
        &HttpOptions::Section(),
    };
    return sections;
}

} // namespace keyvane
