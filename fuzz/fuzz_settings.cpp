// Any bytes as Option.ini: loading never fails, every section's reader
// refuses only with its own error, and a key written reads back.
#include "fias/FiasOptions.h"
#include "http/HttpOptions.h"
#include "runtime/OptionSections.h"
#include "settings/IniFile.h"
#include "settings/Option.h"
#include "settings/SettingsCheck.h"
#include "settings/SysOption.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace keyvane;

namespace {

// Makes one directory with mkdtemp on the first call and keeps the path in a function-local
// static, so every input reuses the same Option.ini. It aborts if the directory cannot be made,
// since no input could then be tried.
std::string TempPath() {
    static const std::string path = [] {
        char dir[] = "/tmp/fuzz-settings-XXXXXX";
        if (!mkdtemp(dir))
            std::abort();
        return std::string(dir) + "/Option.ini";
    }();
    return path;
}

} // namespace

// Each input replaces the whole file, because "wb" truncates it. The readers then run over it, and
// each may throw only its own error type; any other exception escapes the fuzz run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = TempPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    TSysOption sys(path);
    sys.Load();
    TOption lock(path);
    lock.Load();
    // The result of CheckSettings is thrown away: all that counts here is that it returns.
    CheckSettings(IniFile(path), OptionSections());
    try {
        FiasOptions::Load(path);
    } catch (const FiasOptionsError&) {
    }
    try {
        HttpOptions::Load(path, "/home/");
    } catch (const HttpOptionsError&) {
    }

    // Whatever surrounds it, a key written is the key read back.
    IniFile ini(path);
    // The key is written over whatever the input holds. The reads use other letter cases, so
    // sections and keys must match without regard to case.
    ini.WriteString("DoorLockOption", "PortName", "USB 7");
    if (ini.ReadString("doorlockoption", "portname", "?") != "USB 7")
        std::abort();
    // WriteInteger must store the number as its decimal text, so that ReadString gives back
    // "9001".
    ini.WriteInteger("SysOption", "DoorlockPortNo", 9001);
    if (ini.ReadString("SYSOPTION", "DOORLOCKPORTNO", "") != "9001")
        std::abort();
    // A fresh TSysOption loads the file again. The port written through IniFile must reach
    // DoorlockPortNo and must not be marked unread.
    TSysOption again(path);
    again.Load();
    if (again.DoorlockPortNo != 9001 || again.UnreadDoorlockPortNo)
        std::abort();
    // The later write into another section must leave the PortName written first as it was.
    if (ini.ReadString("DoorlockOption", "PortName", "?") != "USB 7")
        std::abort();
    return 0;
}
