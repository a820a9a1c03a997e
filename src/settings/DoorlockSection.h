#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keyvane {

class IniFile;
class SettingsDeclaration;

// The [DoorlockOption] section of Option.ini, read in this one place: the
// encoder settings (TOption), the time shifts and record switches
// (TSysOption), the record store and the encoder binding's own keys. Each
// key as the profile rules read it, with its default.
struct DoorlockSection {
    static constexpr const char* Name = "DoorlockOption";
    // The same section; older installations wrote CurrentCardNo under it.
    static constexpr const char* NameWithCapital = "DoorLockOption";

    // The card holds the hotel and the customer number in 16 bits each, and
    // a shift of more than a year is no stay's: beyond these a value would
    // be written cut, or move a key's end by decades.
    static constexpr std::int32_t MaxHotelID = 65535;
    static constexpr std::int32_t MaxBianhao = 65535;
    static constexpr std::int32_t MaxDelayMinutes = 366 * 24 * 60;

    std::string PortName;
    std::int32_t HotelID = 0;
    std::int32_t Bianhao = 0;
    bool LLock = false;
    std::int64_t CurrentCardNo = 0;
    std::int32_t DelayMinutes = 0;
    std::int32_t DelayMinutes2 = 0;
    bool UseNativeDoorlockDb = false;
    bool SaveDoorlockRecord = false;
    // Empty: Client.db; else the shared store's connection text.
    std::string RecordStore;
    std::string WinePrefix;
    std::string WineLoader;
    std::optional<std::int32_t> WineCallTimeoutMs; // none: the binding's default
    bool WineDebug = false;
    // Where the sandbox for the maker's libraries cannot be made, run them
    // without it instead of refusing them.
    bool WineWithoutSandbox = false;

    static DoorlockSection Read(const IniFile& ini);
    static DoorlockSection Read(const std::string& iniPath);

    // The section's keys, defaults and ranges; its values out of range are
    // problems that stop start-up.
    static const SettingsDeclaration& Section();

    // The rule that `value` breaks ("HotelID is a number from 0 to 65535"),
    // or empty when it keeps it; a key without a range keeps it always.
    static std::string RangeProblem(std::string_view key, std::int64_t value);
};

} // namespace keyvane
