/*
 * Builds the message shown when startup fails, chosen by the exception's dynamic type. A
 * FiasOptionsError or EncoderSettingsError carries the key and value that failed, so it gets a
 * text naming the Option.ini path, the line as key=value and that key's rule from FiasRule. A
 * RoomMapError gets a text about the room file with the exception's own detail. Any other
 * exception keeps its own text after the shared opening.
 */
#include "window/StartupFailure.h"

#include "desk/EncoderDirectory.h"
#include "desk/RoomMap.h"
#include "fias/FiasOptions.h"

#include <string_view>

namespace keyvane {
namespace {

// What each [FiasOption] key takes, as the README says it.
QString FiasRule(std::string_view key) {
    // Lookup is a linear scan for an exact, case-sensitive match of the key.
    const struct {
        std::string_view Key;
        const char* Rule;
    } rules[] = {
        {"PmsAddress",
         "应写成“主机:端口”，端口是 1 到 65535 的数字，IPv6 地址写在方括号里，如 [::1]:5010"},
        {"ListenPort", "应是 1 到 65535 的端口号，且不能与 PmsAddress 同时设置"},
        {"EncoderId", "应是 0 到 2147483647 的数字"},
        {"RemoteEncoders", "应写成“编号=主机:端口”，多个用逗号分开；编号不能重复，"
                           "也不能是本机的 EncoderId"},
        {"CodePage", "应是本机能转换的代码页名称，如 UTF-8 或 GBK"},
        {"FiasLanguage", "应是 zh 或 en"},
        {"DepartureTime", "应写成“时:分”，从 00:00 到 23:59"},
        {"AnswerWithinMs", "应是 1 到 600000 的毫秒数"},
    };
    for (const auto& r : rules)
        if (r.Key == key)
            return QString::fromUtf8(r.Rule);
    // A key not in the table still gets a message, with this generic reason.
    return QStringLiteral("这个值不能使用");
}

} // namespace

QString StartupFailureText(const std::exception& error, const std::string& iniPath) {
    const QString notStarted = QStringLiteral("门锁接口没有启动：");
    const QString ini = QString::fromStdString(iniPath);
    // The section's keys are read by the link and by the desk's encoders.
    const std::string* key = nullptr;
    const std::string* value = nullptr;
    // Both error types expose Key and Value, so one pointer pair serves either; the pointers refer
    // into `error` and are only used while it is in scope.
    if (const auto* fias = dynamic_cast<const FiasOptionsError*>(&error)) {
        key = &fias->Key;
        value = &fias->Value;
    } else if (const auto* encoders = dynamic_cast<const EncoderSettingsError*>(&error)) {
        key = &encoders->Key;
        value = &encoders->Value;
    }
    // A key found in either error type gives the same message, always under the [FiasOption]
    // heading.
    if (key) {
        return notStarted + QStringLiteral("FIAS 接口的设置有误。\n\n") +
               QStringLiteral("设置文件：%1\n").arg(ini) +
               QStringLiteral("[FiasOption] 中的 %1=%2 不能使用：%3。\n\n")
                   .arg(QString::fromStdString(*key), QString::fromStdString(*value),
                        FiasRule(*key)) +
               QStringLiteral("请改正或删除这一行，再重新启动本程序。");
    }
    // A room file error carries no key, so its what() text is the only detail shown.
    if (dynamic_cast<const RoomMapError*>(&error)) {
        // The file's own line is quoted as it stands; the detail names it.
        return notStarted + QStringLiteral("FIAS 接口的房间文件 FiasRooms.csv 不能使用。\n\n") +
               QStringLiteral("详情：%1\n\n").arg(QString::fromUtf8(error.what())) +
               QStringLiteral("每行应写成“RN,楼号,楼层,房号”。请改正这个文件，"
                              "再重新启动本程序。");
    }
    // Fallback: the shared opening plus the exception's own text.
    return notStarted + QString::fromUtf8(error.what());
}

} // namespace keyvane
