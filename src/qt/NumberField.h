#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace keyvane {

// A number typed into a field of the window for the [DoorlockOption]
// setting `key` ("HotelID"): the value, read as the settings file reads one
// and inside the setting's range; or none, and the text that names the
// field, as the options dialog and guestcard say it: "酒店标识 '99999'
// 无效：必须是0到65535之间的整数".
struct NumberField {
    std::optional<std::int32_t> Value;
    QString Problem;
};

NumberField ReadNumberField(const QString& typed, const QString& field, const char* key,
                            std::int32_t most);

} // namespace keyvane
