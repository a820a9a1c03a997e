// keyvaned started from a program directory that holds the maker's Windows
// libraries, or not quite: each missing piece stops it with one line.

#include "common/AppPaths.h"
#include "encoder/EncoderBackend.h"
#include "encoder/bridge/WineHost.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/WineBridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace keyvane::test {
namespace {

namespace fs = std::filesystem;

// Each case starts keyvaned from a program directory holding the simulator's Windows libraries,
// after its Prepare step has removed or swapped one piece, and expects exit status 1, nothing on
// stdout, exactly one line on stderr holding each of the case's phrases, and no Client.db in the
// home. Prepare runs on the copied directory before Option.ini is written, and OptionLines are
// appended after WinePrefix so they fall under [DoorlockOption]. Two more tests check the install
// hint when 32-bit Wine cannot run, and drive WineHost directly: the host refuses a missing
// GetCardInfo by name, while a whole set reports KV_READY.
struct RefusalCase {
    const char* Name;
    std::function<void(const std::string& dir, const std::string& arch)> Prepare;
    std::string OptionLines; // more of [DoorlockOption]
    std::vector<std::string> Said;
};

// Lets gtest print a case by its Name in failure messages instead of dumping the struct's bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.Name;
}

// Each RefusalCase given to INSTANTIATE_TEST_SUITE_P runs StopsAtStartWithOneLine once.
class BridgeRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BridgeRefusal, StopsAtStartWithOneLine) {
    const std::string arch = RunnableWindowsArch();
    if (arch.empty())
        GTEST_SKIP() << "no Wine that runs here for a Windows set of this build";
    TempDir program, home, scratch;
    MakeProgramDirectory(program.Path(), {"keyvaned"}, WindowsSimulatorDir(arch));
    // Runs after MakeProgramDirectory, so the case edits this test's own copy of the set.
    GetParam().Prepare(program.Path(), arch);
    WriteFile(home.File("Option.ini"),
              "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FreePort()) +
                  "\r\n[DoorlockOption]\r\nWinePrefix=" + SharedWinePrefix() + "\r\n" +
                  GetParam().OptionLines);
    // The child gets ENCODER_SIM_STATE inside the home and scratch as its working directory.
    const RunResult o = Child(program.File("keyvaned"), {"--home", home.Path()},
                              {{"ENCODER_SIM_STATE", home.File("encoder.state")}}, scratch.Path())
                            .Finish();
    EXPECT_EQ(o.Status, 1);
    EXPECT_EQ(o.Out, "");
    // Exactly one newline: a refusal is a single line, not a trace or a list.
    EXPECT_EQ(std::count(o.Err.begin(), o.Err.end(), '\n'), 1) << o.Err;
    for (const std::string& part : GetParam().Said)
        EXPECT_NE(o.Err.find(part), std::string::npos) << part << "\n" << o.Err;
    // The refusal must come before anything writes Client.db into the home.
    EXPECT_FALSE(fs::exists(home.File("Client.db")));
}

INSTANTIATE_TEST_SUITE_P(
    Missing, BridgeRefusal,
    ::testing::Values(
        RefusalCase{
            "NoD12c",
            [](const std::string& dir, const std::string&) { fs::remove(dir + "d12c.dll"); },
            "",
            {"The encoder library d12c.dll is missing from", "PRORFL32.dll and d12c.dll"}},
        RefusalCase{
            "NoPrimary",
            [](const std::string& dir, const std::string&) { fs::remove(dir + "PRORFL32.dll"); },
            "",
            {"The encoder library PRORFL32.dll is missing from"}},
        RefusalCase{"NoGetCardInfo",
                    [](const std::string& dir, const std::string& arch) {
                        // Both libraries are overwritten from the no-getcardinfo set, so the
                        // refusal must name GetCardInfo in PRORFL32.dll.
                        for (const char* dll : {"PRORFL32.dll", "d12c.dll"})
                            fs::copy_file(WindowsStubDir(arch, "no-getcardinfo") + dll, dir + dll,
                                          fs::copy_options::overwrite_existing);
                    },
                    "",
                    {"The function GetCardInfo is missing from the encoder library PRORFL32.dll"}},
        RefusalCase{"NoWine",
                    [](const std::string&, const std::string&) {},
                    "WineLoader=/nonexistent/wine\r\n",
                    {"Wine is missing", "/nonexistent/wine"}},
        RefusalCase{"NoHost",
                    [](const std::string& dir, const std::string&) {
                        // Both bitnesses go, so whichever arch runs here finds no host; the
                        // expected phrase therefore stops at the common "encoder-host".
                        fs::remove(dir + "encoder-host32.exe");
                        fs::remove(dir + "encoder-host64.exe");
                    },
                    "",
                    {"The encoder host encoder-host", "is missing from"}}),
    [](const auto& p) { return std::string(p.param.Name); });

// Without Wine for the libraries' kind, the line says how to install it.
TEST(BridgeRefusalHint, NamesThePackagesForTheLibrariesKind) {
    if (!fs::exists(WindowsSimulatorDir("i686") + "PRORFL32.dll"))
        GTEST_SKIP() << "the 32-bit cross compiler is not installed";
    // An empty answer from WineCannotRun(32) means 32-bit Wine runs, and then the missing-Wine
    // refusal cannot be brought about.
    if (WineCannotRun(32).empty())
        GTEST_SKIP() << "32-bit Wine runs here; its absence cannot be shown";
    TempDir program, home, scratch;
    MakeProgramDirectory(program.Path(), {"keyvaned"}, WindowsSimulatorDir("i686"));
    WriteFile(home.File("Option.ini"),
              "[DoorlockOption]\r\nWinePrefix=" + SharedWinePrefix() + "\r\n");
    const RunResult o =
        Child(program.File("keyvaned"), {"--home", home.Path()}, {}, scratch.Path()).Finish();
    EXPECT_EQ(o.Status, 1);
    EXPECT_EQ(std::count(o.Err.begin(), o.Err.end(), '\n'), 1) << o.Err;
    // The one line must carry both the architecture step and the package name.
    EXPECT_NE(o.Err.find("dpkg --add-architecture i386"), std::string::npos) << o.Err;
    EXPECT_NE(o.Err.find("wine32:i386"), std::string::npos) << o.Err;
}

// The host refuses by name a function it cannot find, whatever the Linux
// side checked before starting it.
TEST(EncoderHost, RefusesAMissingFunctionByName) {
    const std::string arch = RunnableWindowsArch();
    if (arch.empty())
        GTEST_SKIP() << "no Wine that runs here for a Windows set of this build";
    // "i686" selects the 32-bit loader and host; every other arch selects the 64-bit pair.
    const int bits = arch == "i686" ? 32 : 64;
    WineLaunch launch;
    launch.Loader = bits == 32 ? "/usr/lib/wine/wine" : "/usr/lib/wine/wine64";
    launch.Host = ProgramDirectory() + "encoder-host" + std::to_string(bits) + ".exe";
    launch.LibraryFolder = WindowsStubDir(arch, "no-getcardinfo");
    launch.Prefix = SharedWinePrefix();
    // The default Sandbox of EncoderLoadOptions, so the host is launched the way the library
    // loader launches it.
    launch.Sandbox = EncoderLoadOptions{}.Sandbox;
    WineHost host(launch, std::chrono::seconds(120));
    // Copied out: the frame is packed, its fields may lie unaligned.
    std::uint32_t status = host.Hello().Status;
    EXPECT_EQ(status, static_cast<std::uint32_t>(KV_REFUSED));
    // A refusal carries its reason in Text, word for word as keyvaned reports it.
    EXPECT_STREQ(host.Hello().Text,
                 "The function GetCardInfo is missing from the encoder library PRORFL32.dll");

    // The same launch with the whole set; only the library folder differs between the two hosts.
    launch.LibraryFolder = WindowsStubDir(arch, "whole");
    WineHost whole(launch, std::chrono::seconds(120));
    status = whole.Hello().Status;
    EXPECT_EQ(status, static_cast<std::uint32_t>(KV_READY));
    EXPECT_STREQ(whole.Hello().Text, ""); // not our simulator
}

} // namespace
} // namespace keyvane::test
