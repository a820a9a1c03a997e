#include "settings/SysOption.h"

#include "settings/AdminPassword.h"
#include "settings/DoorlockSection.h"
#include "settings/IniFile.h"
#include "settings/SettingsSection.h"

#include <cstdio>

namespace keyvane {
namespace {

constexpr const char* Sys = "SysOption";
constexpr const char* Lock = DoorlockSection::Name;

using System = SettingsSection<TSysOption>;

const System& Declared() {
    static const System section(
        Sys, SettingsStyle::Profile,
        {
            System::Text("Password", &TSysOption::Password, DefaultAdminPassword()),
            // A value that is not a number is kept: the server refuses it
            // rather than serve on the default.
            System::Integer("DoorlockPortNo", &TSysOption::DoorlockPortNo, 8886)
                .KeepingUnread(&TSysOption::UnreadDoorlockPortNo),
            System::Integer("PolicePortNo", &TSysOption::PolicePortNo, 8885),
            System::Integer("MemberPortNo", &TSysOption::MemberPortNo, 8883),
            System::Integer("ScanPortNo", &TSysOption::ScanPortNo, 8881),
            // Read whole: a list cut short could end in a wider range than written.
            System::WholeText("AllowedClients", &TSysOption::AllowedClients, ""),
            System::Integer("RequestTimeoutMs", &TSysOption::RequestTimeoutMs,
                            TSysOption::DefaultRequestTimeoutMs),
            // Checked by the XML port as it starts, naming the setting.
            System::Text("ListenAddress", &TSysOption::ListenAddress, ""),
            System::WholeText("TlsCertificateFile", &TSysOption::TlsCertificateFile, ""),
            System::WholeText("TlsKeyFile", &TSysOption::TlsKeyFile, ""),
            System::WholeText("TlsClientCaFile", &TSysOption::TlsClientCaFile, ""),
            // What the log leaves free, and how long guests' names are kept: a
            // value that does not read is never taken as another.
            System::Number("LogReserveMiB", &TSysOption::LogReserveMiB,
                           {0, TSysOption::MaxLogReserveMiB},
                           "LogReserveMiB is a number of MiB from 0 to 1073741824")
                .StoppingWhenUnread(),
            System::Number("RetentionDays", &TSysOption::RetentionDays,
                           {0, TSysOption::MaxRetentionDays},
                           "RetentionDays is a number of days from 0 to 36600")
                .StoppingWhenUnread(),
        },
        [] { return std::make_unique<TSysOption>(std::string()); });
    return section;
}

} // namespace

const SettingsDeclaration& TSysOption::Section() {
    return Declared();
}

void TSysOption::Load() {
    const IniFile ini(FileName);
    // Both settings objects read the file; this one says it once.
    if (!ini.Problem().empty())
        std::fprintf(stderr, "keyvane: %s is %s; the default settings are used\n", FileName.c_str(),
                     ini.Problem().c_str());
    // Values out of range are the start-up check's to refuse.
    Declared().ReadInto(ini, *this);
    // A file that is there but cannot be read must not open the server to
    // everyone: an entry that does not read allows nobody.
    if (ini.Unreadable())
        AllowedClients = UnreadableAllowedClients;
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
