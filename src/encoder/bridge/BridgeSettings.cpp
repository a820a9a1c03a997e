/*
 * Reads the Wine options from [DoorlockOption] of Option.ini through IniFile. The prefix is
 * resolved against the home and the timeout has a lower bound. The sandbox fields keep their
 * defaults.
 */
#include "encoder/bridge/BridgeSettings.h"

#include "common/AppPaths.h"
#include "store/IniFile.h"

#include <algorithm>

namespace keyvane {
namespace {

constexpr const char* Section = "DoorlockOption";
// Below this a slow but healthy encoder call would be cut off.
constexpr int MinimumTimeoutMs = 100;

} // namespace

EncoderLoadOptions ReadEncoderOptions(const std::string& home) {
    const std::string dir = WithTrailingSeparator(home);
    const IniFile ini(dir + "Option.ini");
    EncoderLoadOptions options;
    options.WinePrefix = ini.ReadString(Section, "WinePrefix", "");
    if (options.WinePrefix.empty())
        options.WinePrefix = dir + "wine-prefix";
    else if (options.WinePrefix.front() != '/')
        options.WinePrefix = dir + options.WinePrefix;
    // For example, a WineCallTimeoutMs of 20 becomes 100, and a missing key gives 30000.
    options.CallTimeout = std::chrono::milliseconds(std::max(
        MinimumTimeoutMs,
        static_cast<int>(ini.ReadInteger(Section, "WineCallTimeoutMs",
                                         static_cast<std::int32_t>(options.CallTimeout.count())))));
    options.WineLoader = ini.ReadString(Section, "WineLoader", "");
    options.ShowWineOutput = ini.ReadBool(Section, "WineDebug", false);
    return options;
}

} // namespace keyvane
