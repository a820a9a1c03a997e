/*
 * Sets up and times the benchmark's desks: their settings for a simulated encoder with no latency,
 * extra Option.ini lines appended to the file, a timed start, and a process's resident memory read
 * from /proc.
 */
#include "BenchDesk.h"

#include "BenchLoad.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace keyvane::bench {

test::DaemonHome::Settings DeskSettings(bool records, const std::string& more) {
    return {.UseNativeDoorlockDb = records,
            .SaveDoorlockRecord = records,
            .LatencyMs = 0,
            .OptionLines = more};
}

void AddSettings(test::DaemonHome& desk, const std::string& lines) {
    const std::string ini = desk.File("Option.ini");
    test::WriteFile(ini, test::ReadFile(ini) + lines);
}

// Launch rather than Start, so the wait is timed here from just before the launch, with a check
// every 200 µs; it throws if the daemon exits first or 20 s pass.
double StartTimed(test::DaemonHome& desk) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::steady_clock::now();
    desk.Launch();
    while (!test::Accepts(desk.Port())) {
        if (!desk.Running())
            throw std::runtime_error("keyvaned ended: " + desk.DaemonErr());
        if (MsSince(t0) > 20000)
            throw std::runtime_error("keyvaned never accepted on " + std::to_string(desk.Port()));
        std::this_thread::sleep_for(200us);
    }
    return MsSince(t0);
}

// Reads the VmRSS line of /proc/PID/status; atol skips the blanks after the six-character label
// and stops at " kB". It returns 0 when the file or the line is absent.
long RssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:"))
            return std::atol(line.c_str() + 6);
    return 0;
}

} // namespace keyvane::bench
