/*
 * Starts the floor server and a records-off desk five times each, in turn, and keeps the middle
 * value of each sorted list as its median; PrintStartup prints the two medians with their ratio.
 */
#include "StartupScenario.h"

#include "BenchDesk.h"
#include "BenchTable.h"
#include "FloorServer.h"

#include <algorithm>

namespace keyvane::bench {

StartupRows MeasureStartup() {
    std::vector<double> floor, ours;
    test::DaemonHome desk(DeskSettings(false));
    for (int i = 0; i < 5; ++i) {
        floor.push_back(FloorServer().StartupMs());
        ours.push_back(StartTimed(desk));
        desk.Stop();
    }
    std::sort(floor.begin(), floor.end());
    std::sort(ours.begin(), ours.end());
    // Index 2 of five sorted values is the median.
    return {floor[2], ours[2]};
}

void PrintStartup(const StartupRows& r) {
    Row("Start-up to accepting: median of 5", Figure(r.FloorMedianMs, " ms"),
        Figure(r.OursMedianMs, " ms"), Ratio(r.OursMedianMs / r.FloorMedianMs), "");
}

} // namespace keyvane::bench
