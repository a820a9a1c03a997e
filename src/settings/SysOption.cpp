#include "settings/SysOption.h"

#include "common/TextConvert.h"
#include "settings/AdminPassword.h"
#include "settings/DoorlockSection.h"
#include "settings/IniFile.h"

#include <cstdio>

namespace keyvane {
namespace {
constexpr const char* Sys = "SysOption";
constexpr const char* Lock = DoorlockSection::Name;

// The keeping settings: a whole number in its range, or nothing when the
// key is absent; a value that does not read is never taken as another.
struct Keeping {
    const char* Key;
    std::int64_t Most;
    const char* Rule;
};
constexpr Keeping KeepingKeys[] = {
    {"LogReserveMiB", TSysOption::MaxLogReserveMiB, "a number of MiB from 0 to 1073741824"},
    {"RetentionDays", TSysOption::MaxRetentionDays, "a number of days from 0 to 36600"},
};

std::optional<std::int64_t> ReadKeeping(const IniFile& ini, const Keeping& k, bool& valid) {
    valid = true;
    if (!ini.HasKey(Sys, k.Key))
        return std::nullopt;
    const auto value = TryStrToInt(Trim(ini.ReadString(Sys, k.Key, "")));
    valid = value && *value >= 0 && *value <= k.Most;
    return valid ? std::optional<std::int64_t>(*value) : std::nullopt;
}
} // namespace

std::vector<std::pair<std::string, std::string>> TSysOption::KeepingProblems(const IniFile& ini) {
    std::vector<std::pair<std::string, std::string>> problems;
    for (const Keeping& k : KeepingKeys) {
        bool valid = true;
        ReadKeeping(ini, k, valid);
        if (!valid)
            problems.emplace_back(std::string(k.Key) + "=" +
                                      ShowControlBytes(ini.ReadString(Sys, k.Key, "")),
                                  std::string(k.Key) + " is " + k.Rule);
    }
    return problems;
}

const std::vector<std::string_view>& TSysOption::SectionKeys() {
    static const std::vector<std::string_view> keys = {
        "Password",       "DoorlockPortNo",   "PolicePortNo",  "MemberPortNo", "ScanPortNo",
        "AllowedClients", "RequestTimeoutMs", "LogReserveMiB", "RetentionDays"};
    return keys;
}

void TSysOption::Load() {
    const IniFile ini(FileName);
    // Both settings objects read the file; this one says it once.
    if (!ini.Problem().empty())
        std::fprintf(stderr, "keyvane: %s is %s; the default settings are used\n", FileName.c_str(),
                     ini.Problem().c_str());
    Password = ini.ReadString(Sys, "Password", DefaultAdminPassword());
    DoorlockPortNo = ini.ReadInteger(Sys, "DoorlockPortNo", 8886);
    UnreadDoorlockPortNo.reset();
    if (ini.HasKey(Sys, "DoorlockPortNo")) {
        const std::string text = ini.ReadString(Sys, "DoorlockPortNo", "");
        if (!TryStrToInt(text))
            UnreadDoorlockPortNo = text;
    }
    PolicePortNo = ini.ReadInteger(Sys, "PolicePortNo", 8885);
    MemberPortNo = ini.ReadInteger(Sys, "MemberPortNo", 8883);
    ScanPortNo = ini.ReadInteger(Sys, "ScanPortNo", 8881);
    // Read whole: a list cut short could end in a wider range than written.
    // A file that is there but cannot be read must not open the server to
    // everyone: an entry that does not read allows nobody.
    AllowedClients = ini.Unreadable()
                         ? std::string(UnreadableAllowedClients)
                         : ini.ReadString(Sys, "AllowedClients", "", IniFile::WholeValue);
    RequestTimeoutMs = ini.ReadInteger(Sys, "RequestTimeoutMs", DefaultRequestTimeoutMs);
    // Start-up stops on a value that does not read (KeepingProblems).
    bool valid = true;
    LogReserveMiB = ReadKeeping(ini, KeepingKeys[0], valid);
    RetentionDays = static_cast<std::int32_t>(ReadKeeping(ini, KeepingKeys[1], valid).value_or(0));
    const DoorlockSection lock = DoorlockSection::Read(ini);
    DelayMinutes = lock.DelayMinutes;
    DelayMinutes2 = lock.DelayMinutes2;
    UseNativeDoorlockDb = lock.UseNativeDoorlockDb;
    SaveDoorlockRecord = lock.SaveDoorlockRecord;
}

void TSysOption::Save() {
    IniFile ini(FileName);
    ini.WriteString(Sys, "Password", Password);
    ini.WriteInteger(Sys, "DoorlockPortNo", DoorlockPortNo);
    ini.WriteInteger(Sys, "PolicePortNo", PolicePortNo);
    ini.WriteInteger(Sys, "MemberPortNo", MemberPortNo);
    ini.WriteInteger(Sys, "ScanPortNo", ScanPortNo);
    ini.WriteString(Sys, "AllowedClients", AllowedClients);
    ini.WriteInteger(Lock, "DelayMinutes", DelayMinutes);
    ini.WriteInteger(Lock, "DelayMinutes2", DelayMinutes2);
    ini.WriteBool(Lock, "UseNativeDoorlockDb", UseNativeDoorlockDb);
    ini.WriteBool(Lock, "SaveDoorlockRecord", SaveDoorlockRecord);
}

} // namespace keyvane
