/*
 * Declares every key of the [DoorlockOption] section once, as a table of key name, member, default
 * and optional range. Reading and range checks both go through that table. Read fills a
 * default-constructed DoorlockSection from an IniFile. Section and RangeProblem expose the same
 * table, so that start-up can refuse values out of range.
 */
#include "settings/DoorlockSection.h"

#include "settings/IniFile.h"
#include "settings/SettingsSection.h"

namespace keyvane {
namespace {

using Lock = SettingsSection<DoorlockSection>;

const Lock& Declared() {
    // Both time shifts share the range -527040 to 527040 minutes (366 × 24 × 60).
    constexpr SettingsRange AYear{-DoorlockSection::MaxDelayMinutes,
                                  DoorlockSection::MaxDelayMinutes};
    // A function-local static: it is built on the first call, and C++ makes that initialisation
    // thread-safe. CurrentCardNo has no range, and WineCallTimeoutMs defaults to an empty
    // optional.
    static const Lock section(
        DoorlockSection::Name, SettingsStyle::Profile,
        {
            Lock::Text("PortName", &DoorlockSection::PortName, "COM1"),
            Lock::Integer("HotelID", &DoorlockSection::HotelID, 0,
                          SettingsRange{0, DoorlockSection::MaxHotelID}),
            Lock::Integer("Bianhao", &DoorlockSection::Bianhao, 0,
                          SettingsRange{0, DoorlockSection::MaxBianhao}),
            Lock::Flag("LLock", &DoorlockSection::LLock, false),
            // Read as a 32-bit integer, widened with its sign.
            Lock::Integer("CurrentCardNo", &DoorlockSection::CurrentCardNo, 1),
            Lock::Integer("DelayMinutes", &DoorlockSection::DelayMinutes, 0, AYear),
            Lock::Integer("DelayMinutes2", &DoorlockSection::DelayMinutes2, 0, AYear),
            Lock::Flag("UseNativeDoorlockDb", &DoorlockSection::UseNativeDoorlockDb, false),
            Lock::Flag("SaveDoorlockRecord", &DoorlockSection::SaveDoorlockRecord, false),
            Lock::Text("RecordStore", &DoorlockSection::RecordStore, ""),
            Lock::Text("WinePrefix", &DoorlockSection::WinePrefix, ""),
            Lock::Text("WineLoader", &DoorlockSection::WineLoader, ""),
            Lock::Integer("WineCallTimeoutMs", &DoorlockSection::WineCallTimeoutMs,
                          std::optional<std::int32_t>()),
            Lock::Flag("WineDebug", &DoorlockSection::WineDebug, false),
            Lock::Flag("WineWithoutSandbox", &DoorlockSection::WineWithoutSandbox, false),
        });
    return section;
}

} // namespace

DoorlockSection DoorlockSection::Read(const IniFile& ini) {
    DoorlockSection s;
    // Values out of range are the start-up check's to refuse.
    Declared().ReadInto(ini, s);
    return s;
}

DoorlockSection DoorlockSection::Read(const std::string& iniPath) {
    // The temporary IniFile lives until the full expression ends, so the reference that Read takes
    // stays valid throughout.
    return Read(IniFile(iniPath));
}

const SettingsDeclaration& DoorlockSection::Section() {
    return Declared();
}

// Looks the key up in the same declared table that reading uses, so the reported rule matches the
// enforced range.
std::string DoorlockSection::RangeProblem(std::string_view key, std::int64_t value) {
    return Declared().RangeProblem(key, value);
}

} // namespace keyvane
