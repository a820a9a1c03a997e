/*
 * Loads and saves the door-lock options in the profile file FileName, one key at a time, with the
 * given defaults used for keys not present.
 */
#include "store/Option.h"

#include "store/IniFile.h"

namespace keyvane {
namespace {
constexpr const char* Lock = "DoorlockOption";
// The same section; older installations wrote this key with a capital L.
constexpr const char* LockCapital = "DoorLockOption";
} // namespace

void TOption::Load() {
    const IniFile ini(FileName);
    PortName = ini.ReadString(Lock, "PortName", "COM1");
    HotelID = ini.ReadInteger(Lock, "HotelID", 0);
    Bianhao = ini.ReadInteger(Lock, "Bianhao", 0);
    LLock = ini.ReadBool(Lock, "LLock", false);
    CurrentCardNo = ini.ReadInteger(LockCapital, "CurrentCardNo", 1);
}

void TOption::Save() {
    IniFile ini(FileName);
    ini.WriteString(Lock, "PortName", PortName);
    ini.WriteInteger(Lock, "HotelID", HotelID);
    ini.WriteInteger(Lock, "Bianhao", Bianhao);
    ini.WriteBool(Lock, "LLock", LLock);
    // Written as 32 bits so the value reads back through ReadInteger's int32; a write that throws
    // leaves the keys before it already saved.
    ini.WriteInteger(LockCapital, "CurrentCardNo", static_cast<std::int32_t>(CurrentCardNo));
}

} // namespace keyvane
