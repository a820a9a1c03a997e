/*
 * Reads a typed number, accepting it only when the settings' own range check for `key` finds no
 * problem; otherwise it gives no value and a message naming the field, the text and `most`.
 */
#include "qt/NumberField.h"

#include "common/TextConvert.h"
#include "settings/DoorlockSection.h"

namespace keyvane {

NumberField ReadNumberField(const QString& typed, const QString& field, const char* key,
                            std::int32_t most) {
    const auto value = TryStrToInt(typed.toStdString());
    // The accepted range comes from RangeProblem for `key`; `most` only appears in the message.
    if (value && DoorlockSection::RangeProblem(key, *value).empty())
        return {value, {}};
    return {std::nullopt,
            field + QStringLiteral(" '%1' 无效：必须是0到%2之间的整数").arg(typed).arg(most)};
}

} // namespace keyvane
