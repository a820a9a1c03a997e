/*
 * Loads the door-lock settings into TOption's fields through DoorlockSection and saves them key by
 * key through IniFile, where each write replaces its own line and keeps the rest of the file.
 */
#include "settings/Option.h"

#include "settings/DoorlockSection.h"
#include "settings/IniFile.h"

namespace keyvane {
namespace {
constexpr const char* Lock = DoorlockSection::Name;
// The same section; older installations wrote this key with a capital L.
constexpr const char* LockCapital = DoorlockSection::NameWithCapital;
} // namespace

void TOption::Load() {
    const DoorlockSection lock = DoorlockSection::Read(FileName);
    PortName = lock.PortName;
    HotelID = lock.HotelID;
    Bianhao = lock.Bianhao;
    LLock = lock.LLock;
    CurrentCardNo = lock.CurrentCardNo;
}

void TOption::Save() {
    // Each write below rewrites the file by itself, so one that throws leaves the keys before it
    // already saved.
    IniFile ini(FileName);
    ini.WriteString(Lock, "PortName", PortName);
    ini.WriteInteger(Lock, "HotelID", HotelID);
    ini.WriteInteger(Lock, "Bianhao", Bianhao);
    ini.WriteBool(Lock, "LLock", LLock);
    ini.WriteInteger(LockCapital, "CurrentCardNo", static_cast<std::int32_t>(CurrentCardNo));
}

} // namespace keyvane
