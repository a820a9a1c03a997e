/*
 * Decides, for each of the three programs, where files live and how the encoder is loaded.
 * ReadEncoderOptions turns the [DoorlockOption] values from a home's Option.ini into
 * EncoderLoadOptions, making relative paths absolute and applying a lower bound to the timeout.
 * ForDaemon and ForDesktop first settle the home directory and then read the options from it.
 * ForGuestCard reads no settings and sets only the Wine prefix. The encoder directory is always
 * the program's own directory.
 */
#include "encoder/ProgramHome.h"

#include "common/AppPaths.h"
#include "settings/DoorlockSection.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace keyvane {
namespace {

constexpr const char* PrefixName = "wine-prefix";
// Below this a slow but healthy encoder call would be cut off.
constexpr int MinimumTimeoutMs = 100;

} // namespace

// Prefix examples with home "/srv/kv": unset gives "/srv/kv/wine-prefix", "pfx" gives
// "/srv/kv/pfx", and "/opt/p" is kept as it is.
EncoderLoadOptions ReadEncoderOptions(const std::string& home) {
    const std::string dir = WithTrailingSeparator(home);
    const DoorlockSection lock = DoorlockSection::Read(dir + "Option.ini");
    EncoderLoadOptions options;
    options.WinePrefix = lock.WinePrefix;
    if (options.WinePrefix.empty())
        options.WinePrefix = dir + PrefixName;
    else if (options.WinePrefix.front() != '/')
        options.WinePrefix = dir + options.WinePrefix;
    // An unset value keeps the 30000 default, and a set value of 50 is raised to 100.
    options.CallTimeout = std::chrono::milliseconds(
        std::max(MinimumTimeoutMs, static_cast<int>(lock.WineCallTimeoutMs.value_or(
                                       static_cast<std::int32_t>(options.CallTimeout.count())))));
    options.WineLoader = lock.WineLoader;
    options.ShowWineOutput = lock.WineDebug;
    options.WithoutSandbox = lock.WineWithoutSandbox;
    // Always this home's Option.ini, so a sandbox refusal can name the file that holds
    // WineWithoutSandbox.
    options.SandboxSettingFile = dir + "Option.ini";
    return options;
}

// A relative home is resolved against the current directory at the moment of this call.
ProgramHome ProgramHome::ForDaemon(const std::string& programDir, const std::string& home) {
    ProgramHome place;
    // Absolute from the start: Wine refuses a relative prefix, and nothing
    // may move with a later change of the current directory.
    place.Directory =
        home.empty()
            ? DefaultHomeDirectory(programDir)
            : WithTrailingSeparator(std::filesystem::absolute(home).lexically_normal().string());
    place.EncoderDirectory = WithTrailingSeparator(programDir);
    place.Encoder = ReadEncoderOptions(place.Directory);
    return place;
}

ProgramHome ProgramHome::ForDesktop(const std::string& programDir, const char* xdgDataHome,
                                    const char* userHome) {
    ProgramHome place;
    place.Directory = DesktopHomeDirectory(programDir, xdgDataHome, userHome);
    place.EncoderDirectory = WithTrailingSeparator(programDir);
    place.Encoder = ReadEncoderOptions(place.Directory);
    return place;
}

ProgramHome ProgramHome::ForGuestCard(const std::string& programDir, const char* xdgDataHome,
                                      const char* userHome) {
    ProgramHome place;
    place.EncoderDirectory = WithTrailingSeparator(programDir);
    const std::string data = UserDataDirectory(xdgDataHome, userHome);
    // With no user data folder, the prefix goes under /tmp and carries the effective user id, so
    // different users get different prefixes. All other options keep their defaults.
    place.Encoder.WinePrefix = data.empty()
                                   ? "/tmp/keyvane-wine-prefix-" + std::to_string(::geteuid())
                                   : data + PrefixName;
    return place;
}

} // namespace keyvane
