/*
 * Measures what idle connections cost keyvaned. After warming, it takes the daemon's RSS and a
 * quiet one-client ReadCard load. It then opens up to 2000 loopback connections, paced and keeping
 * only those that connected, waits a second, and takes the RSS and the load again. All the idle
 * connections close when the vector goes at return.
 */
#include "IdleScenario.h"

#include "BenchDesk.h"
#include "BenchTable.h"
#include "support/LoopbackClient.h"

#include <memory>
#include <thread>
#include <vector>

namespace keyvane::bench {

using namespace std::chrono_literals;

IdleRows MeasureIdle(const BenchRun& run) {
    test::DaemonHome desk(DeskSettings(false));
    desk.Start();
    // A warm-up before the baseline RSS, so memory that the first requests take is not charged to
    // the idle connections.
    XmlLoad(desk.Port(), 2, 300ms);
    IdleRows rows;
    const long before = RssKiB(desk.DaemonPid());
    rows.Quiet = XmlLoad(desk.Port(), 1, run.Duration);
    std::vector<std::unique_ptr<test::LoopbackClient>> idle;
    for (int i = 0; i < 2000; ++i) {
        auto client = std::make_unique<test::LoopbackClient>(desk.Port());
        if (client->Connected())
            idle.push_back(std::move(client));
        // Paced like clients arriving, not a flood: a handshake dropped from
        // a full listen backlog is retried only after a second or more.
        std::this_thread::sleep_for(300us);
    }
    std::this_thread::sleep_for(1s); // every connection's thread started
    const long held = RssKiB(desk.DaemonPid());
    rows.Held = XmlLoad(desk.Port(), 1, run.Duration);
    rows.Connections = idle.size();
    // 10000 KiB more over 2000 connections gives 5 KiB each; with no connections held the figure
    // is 0.
    rows.KiBPerConnection =
        idle.empty() ? 0 : static_cast<double>(held - before) / static_cast<double>(idle.size());
    return rows;
}

void PrintIdle(const IdleRows& r) {
    Row("2000 idle connections: RSS per connection", "", Figure(r.KiBPerConnection, " KiB"), "",
        "<= 64 KiB");
    Row("ReadCard p99: none held | 2000 idle held", Figure(r.Quiet.P99Ms, " ms"),
        Figure(r.Held.P99Ms, " ms"), Ratio(r.Held.P99Ms / r.Quiet.P99Ms), "<= 2");
}

} // namespace keyvane::bench
