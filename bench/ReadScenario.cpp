/*
 * Measures ReadCard against the floor server and a records-off desk. Each is first warmed with two
 * clients for 300 ms, then timed with one client and with sixteen for the run's duration.
 * PrintReads sets the four results side by side, with keyvaned-over-floor ratios.
 */
#include "ReadScenario.h"

#include "BenchDesk.h"
#include "BenchTable.h"
#include "FloorServer.h"

namespace keyvane::bench {

using namespace std::chrono_literals;

ReadRows MeasureReads(const BenchRun& run) {
    FloorServer floor;
    test::DaemonHome desk(DeskSettings(false));
    desk.Start();
    // Both warm.
    XmlLoad(floor.Port(), 2, 300ms);
    XmlLoad(desk.Port(), 2, 300ms);
    ReadRows rows;
    // Floor and desk alternate at each client count, so both meet the machine at close to the same
    // moment.
    rows.Floor1 = XmlLoad(floor.Port(), 1, run.Duration);
    rows.Ours1 = XmlLoad(desk.Port(), 1, run.Duration);
    rows.Floor16 = XmlLoad(floor.Port(), 16, run.Duration);
    rows.Ours16 = XmlLoad(desk.Port(), 16, run.Duration);
    return rows;
}

void PrintReads(const ReadRows& r) {
    const struct {
        const char* Clients;
        const Stats &Floor, &Ours;
        const char *MedianTarget, *RateTarget;
    } lines[] = {{"1 client", r.Floor1, r.Ours1, "<= 1.5", ""},
                 {"16 clients", r.Floor16, r.Ours16, "", ">= 1.0"}};
    // Each ratio is ours over floor: for latencies a value under 1 means keyvaned is faster, and
    // for requests/s a value over 1 does.
    for (const auto& l : lines) {
        const std::string what = std::string("ReadCard, ") + l.Clients + ": ";
        Row(what + "median latency", Figure(l.Floor.MedianMs, " ms"),
            Figure(l.Ours.MedianMs, " ms"), Ratio(l.Ours.MedianMs / l.Floor.MedianMs),
            l.MedianTarget);
        Row(what + "p99 latency", Figure(l.Floor.P99Ms, " ms"), Figure(l.Ours.P99Ms, " ms"),
            Ratio(l.Ours.P99Ms / l.Floor.P99Ms), "");
        Row(what + "requests/s", Figure(l.Floor.PerSecond), Figure(l.Ours.PerSecond),
            Ratio(l.Ours.PerSecond / l.Floor.PerSecond), l.RateTarget);
    }
}

} // namespace keyvane::bench
