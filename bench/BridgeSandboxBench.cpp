// What the sandbox of the maker's libraries costs: the start of the Wine
// host and one library call, with the host in its bubblewrap box and
// without it, on the simulated encoder built as 64-bit Windows libraries.
// Prints one table; the machine is shared, so read the ratios.
#include "encoder/EncoderLibrary.h"
#include "support/TempDir.h"
#include "support/WineBridge.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace keyvane;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Figures {
    std::vector<double> StartMs, CallMs;
};

// Waits for the prefix's Wine server to end, so that each start is a cold one.
void WaitForWineServer(const std::string& prefix) {
    const std::string wait = "WINEPREFIX='" + prefix + "' /usr/lib/wine/wineserver -w";
    if (std::system(wait.c_str()) != 0)
        std::fprintf(stderr, "wineserver -w failed\n");
}

Figures Measure(const std::string& program, const EncoderLoadOptions& options, int starts,
                int calls) {
    Figures f;
    for (int s = 0; s < starts; ++s) {
        WaitForWineServer(options.WinePrefix);
        const auto begin = Clock::now();
        const auto library = EncoderLibrary::Load(program, options, [](const std::string&) {});
        f.StartMs.push_back(Ms(Clock::now() - begin));
        std::array<char, 81> identity{};
        for (int c = 0; c < calls / starts; ++c) {
            identity.fill(' ');
            identity[80] = '\0';
            const auto at = Clock::now();
            if (library->ReadBianHaoID(identity.data()) != 0)
                std::fprintf(stderr, "a call failed\n");
            f.CallMs.push_back(Ms(Clock::now() - at));
        }
    }
    WaitForWineServer(options.WinePrefix);
    return f;
}

void Row(const char* what, double unboxed, double boxed) {
    std::printf("| %-34s | %11.3f ms | %11.3f ms | %6.2f |\n", what, unboxed, boxed,
                boxed / unboxed);
}

} // namespace

int main(int argc, char** argv) {
    const int starts = argc > 1 ? std::atoi(argv[1]) : 5;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
    if (keyvane::test::RunnableWindowsArch() != "x86_64") {
        std::printf("No 64-bit Windows set or no 64-bit Wine here: nothing measured.\n");
        return 0;
    }
    const keyvane::test::TempDir program;
    keyvane::test::MakeProgramDirectory(program.Path(), {},
                                        keyvane::test::WindowsSimulatorDir("x86_64"));
    ::setenv("ENCODER_SIM_STATE", program.File("encoder.state").c_str(), 1);
    ::unsetenv("ENCODER_SIM_LATENCY_MS");

    EncoderLoadOptions boxed;
    boxed.WinePrefix =
        (std::filesystem::path(keyvane::test::SharedWinePrefix()).lexically_normal().parent_path() /
         "bench-sandbox-wine-prefix")
            .string();
    EncoderLoadOptions unboxed = boxed;
    unboxed.Sandbox.clear();
    unboxed.WithoutSandbox = true;
    // The prefix is made (Wine's first boot) before anything is measured.
    EncoderLibrary::Load(program.Path(), boxed, [](const std::string&) {});

    const Figures u = Measure(program.Path(), unboxed, starts, calls);
    const Figures b = Measure(program.Path(), boxed, starts, calls);
    std::printf("\n| %-34s | %14s | %14s | %6s |\n", "ReadBianHaoID through Wine", "unboxed",
                "bubblewrap box", "ratio");
    std::printf("|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(16, '-').c_str(),
                std::string(16, '-').c_str(), std::string(8, '-').c_str());
    Row("host start, cold: median", Percentile(u.StartMs, 0.5), Percentile(b.StartMs, 0.5));
    Row("host start, cold: slowest", Percentile(u.StartMs, 1.0), Percentile(b.StartMs, 1.0));
    Row("one call: median", Percentile(u.CallMs, 0.5), Percentile(b.CallMs, 0.5));
    Row("one call: p99", Percentile(u.CallMs, 0.99), Percentile(b.CallMs, 0.99));
    std::printf("\n%d starts and %zu calls each way\n", starts, u.CallMs.size());
    return 0;
}
