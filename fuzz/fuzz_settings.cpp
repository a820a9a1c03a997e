// Any bytes as Option.ini: loading never fails, and a key written reads back.
#include "settings/IniFile.h"
#include "settings/Option.h"
#include "settings/SysOption.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace keyvane;

namespace {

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

    // Whatever surrounds it, a key written is the key read back.
    IniFile ini(path);
    ini.WriteString("DoorLockOption", "PortName", "USB 7");
    if (ini.ReadString("doorlockoption", "portname", "?") != "USB 7")
        std::abort();
    ini.WriteInteger("SysOption", "DoorlockPortNo", 9001);
    if (ini.ReadInteger("SYSOPTION", "DOORLOCKPORTNO", 0) != 9001)
        std::abort();
    if (ini.ReadString("DoorlockOption", "PortName", "?") != "USB 7")
        std::abort();
    return 0;
}
