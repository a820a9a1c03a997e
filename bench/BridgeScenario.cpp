/*
 * Compares a desk whose encoder is the Linux simulator with one whose encoder is the simulator
 * built as 64-bit Windows libraries, loaded through Wine. It checks for the libraries and Wine,
 * then boots or updates a Wine prefix of its own and times that outside the measurement. It puts a
 * guest card on each desk's simulated encoder, starts and warms both desks, then runs a
 * single-client ReadCard load on each in turn. It prints the table, with the bridge's added median
 * against a 1 ms target.
 */
#include "BridgeScenario.h"

#include "BenchDesk.h"
#include "BenchTable.h"
#include "common/AppPaths.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WineBridge.h"

#include <cstdio>
#include <filesystem>

namespace keyvane::bench {
namespace {

using namespace std::chrono_literals;

// A guest card, so that each read makes all three library calls.
constexpr const char* GuestCard = "0A1B2C3D552101000100112233445566778899AABBCCDDEEFF001122";
constexpr const char* Loader = "/usr/lib/wine/wine64";

} // namespace

void BridgeRows(const BenchRun& run) {
    const std::string dlls = test::WindowsSimulatorDir("x86_64");
    // Without PRORFL32.dll in the simulator's Windows build, or when WineCannotRun reports a
    // reason, there are no rows.
    if (!std::filesystem::exists(dlls + "PRORFL32.dll") || !test::WineCannotRun(64).empty()) {
        std::printf("\nNo Wine bridge rows: no 64-bit Windows set or no 64-bit Wine here.\n");
        return;
    }
    // A prefix of the benchmark's own, made or brought up to date before
    // the clock runs.
    const std::string prefix = ProgramDirectory() + "../bench-wine-prefix";
    // Used only to word the closing line as the prefix made or checked.
    const bool fresh = !std::filesystem::exists(prefix + "/.update-timestamp");
    const test::TempDir output;
    const auto made = std::chrono::steady_clock::now();
    // wineboot -u makes or updates the prefix, with Wine's debug output off, mscoree and mshtml
    // disabled and no display, for up to 300 s; a failure is only reported, and the run goes on.
    const test::RunResult boot = test::Child(Loader, {"wineboot", "-u"},
                                             {{"WINEPREFIX", prefix},
                                              {"WINEDEBUG", "-all"},
                                              {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                                              {"DISPLAY", ""}},
                                             output.Path())
                                     .Finish(300s);
    if (boot.Status != 0)
        std::fprintf(stderr, "wineboot failed; the bridged server may not start\n");
    const double prefixSeconds = MsSince(made) / 1000;

    test::DaemonHome native(DeskSettings(false));
    test::DaemonHome::Settings bridgedSettings = DeskSettings(false);
    bridgedSettings.WindowsLibraryDir = dlls;
    bridgedSettings.WinePrefix = prefix;
    test::DaemonHome bridged(bridgedSettings);
    // The card goes on before each desk starts, and a 300 ms load then warms it, so first-call
    // costs stay out of the timed loads.
    for (test::DaemonHome* desk : {&native, &bridged}) {
        if (desk->Sim({"put", GuestCard}).Status != 0)
            std::fprintf(stderr, "encoder-sim put failed\n");
        desk->Start();
        XmlLoad(desk->Port(), 1, 300ms);
    }
    // The two loads run one after the other, never at once.
    const Stats n = XmlLoad(native.Port(), 1, run.Duration);
    const Stats b = XmlLoad(bridged.Port(), 1, run.Duration);

    std::printf("\n");
    TableHead("ReadCard of a guest card, 1 client", "native sim", "Wine bridge");
    Row("median latency", Figure(n.MedianMs, " ms"), Figure(b.MedianMs, " ms"),
        Ratio(b.MedianMs / n.MedianMs), "");
    Row("p99 latency", Figure(n.P99Ms, " ms"), Figure(b.P99Ms, " ms"), Ratio(b.P99Ms / n.P99Ms),
        "");
    Row("requests/s", Figure(n.PerSecond), Figure(b.PerSecond), Ratio(b.PerSecond / n.PerSecond),
        "");
    // The absolute cost of the bridge, median minus median.
    Row("added by the bridge at the median", "", Figure(b.MedianMs - n.MedianMs, " ms"), "",
        "<= 1 ms");
    std::printf("\nWine prefix %s in %.1f s; failures: native %d, bridge %d\n",
                fresh ? "made" : "checked", prefixSeconds, n.Failures, b.Failures);
}

} // namespace keyvane::bench
