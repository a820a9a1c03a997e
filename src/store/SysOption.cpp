/*
 * Loads and saves the system options from the SysOption section and four keys of the
 * DoorlockOption section of the same profile file FileName; keys absent from the file take the
 * defaults given here.
 */
#include "store/SysOption.h"

#include "store/AdminPassword.h"
#include "store/IniFile.h"

namespace keyvane {
namespace {
constexpr const char* Sys = "SysOption";
constexpr const char* Lock = "DoorlockOption";
} // namespace

void TSysOption::Load() {
    const IniFile ini(FileName);
    // An absent Password key gives DefaultAdminPassword(), but a present empty one gives the empty
    // text.
    Password = ini.ReadString(Sys, "Password", DefaultAdminPassword());
    DoorlockPortNo = ini.ReadInteger(Sys, "DoorlockPortNo", 8886);
    PolicePortNo = ini.ReadInteger(Sys, "PolicePortNo", 8885);
    MemberPortNo = ini.ReadInteger(Sys, "MemberPortNo", 8883);
    ScanPortNo = ini.ReadInteger(Sys, "ScanPortNo", 8881);
    AllowedClients = ini.ReadString(Sys, "AllowedClients", "");
    DelayMinutes = ini.ReadInteger(Lock, "DelayMinutes", 0);
    DelayMinutes2 = ini.ReadInteger(Lock, "DelayMinutes2", 0);
    UseNativeDoorlockDb = ini.ReadBool(Lock, "UseNativeDoorlockDb", false);
    SaveDoorlockRecord = ini.ReadBool(Lock, "SaveDoorlockRecord", false);
}

// Each write replaces the whole file, so when one throws IniWriteError the keys written before it
// stay saved and the rest keep their old values.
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
