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
} // namespace

const std::vector<std::string_view>& TSysOption::SectionKeys() {
    static const std::vector<std::string_view> keys = {
        "Password",           "DoorlockPortNo", "PolicePortNo",     "MemberPortNo",
        "ScanPortNo",         "AllowedClients", "RequestTimeoutMs", "ListenAddress",
        "TlsCertificateFile", "TlsKeyFile",     "TlsClientCaFile"};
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
    ListenAddress = ini.ReadString(Sys, "ListenAddress", "");
    TlsCertificateFile = ini.ReadString(Sys, "TlsCertificateFile", "", IniFile::WholeValue);
    TlsKeyFile = ini.ReadString(Sys, "TlsKeyFile", "", IniFile::WholeValue);
    TlsClientCaFile = ini.ReadString(Sys, "TlsClientCaFile", "", IniFile::WholeValue);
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
