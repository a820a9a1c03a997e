/*
 * Times IssueCard over the XML port and KR over a FIAS link, in alternation on one desk, each
 * minus the 500 ms wait. It adds a [FiasOption] section on a free port, starts the desk, and
 * connects and handshakes as the PMS. Each turn then sends the XML issue and then the KR for the
 * same turn number, both into the same room. Results go to Summarise with one second as the span,
 * so PerSecond is only a count, and it is not printed.
 */
#include "FiasScenario.h"

#include "BenchDesk.h"
#include "BenchTable.h"
#include "cli/PmsEnd.h"
#include "support/FreePort.h"

#include <algorithm>

namespace keyvane::bench {

FiasRows MeasureFias(const BenchRun& run) {
    test::DaemonHome desk(DeskSettings(false));
    AddSettings(desk, "[FiasOption]\r\nListenPort=" + std::to_string(test::FreePort()) +
                          "\r\nFiasLanguage=en\r\n");
    desk.Start();
    PmsEnd pms;
    pms.Connect(desk.FiasListenPort());
    pms.Handshake();

    // At least 20 turns, more when the run is long.
    const int requests = std::max(20, run.InTurn());
    std::vector<double> xmlMs, fiasMs;
    int xmlFailures = 0, fiasFailures = 0;
    for (int i = 0; i < requests; ++i) {
        xmlMs.push_back(IssueAboveWait(desk.Port(), i, xmlFailures));
        // Turn i names room 1000 + i % 50 and guest number B + i, with KT D on every third turn
        // and N otherwise; turn 3 gives RN1003, KTD and G#B3.
        const std::string key = "KR|KC1|WS1|RN" + std::to_string(1000 + i % 50) + "|KT" +
                                (i % 3 == 0 ? "D" : "N") + "|GD301218|G#B" + std::to_string(i) +
                                "|GNBench|";
        const auto t0 = std::chrono::steady_clock::now();
        std::string answer;
        try {
            answer = pms.Ask(key);
        } catch (const PmsEndError&) {
            // no answer: a failure
        }
        fiasMs.push_back(MsSince(t0) - 500.0);
        // An empty answer after a thrown PmsEndError fails here too.
        if (!answer.starts_with("KA|ASOK|"))
            ++fiasFailures;
    }
    pms.Drop();
    return {Summarise(xmlMs, 1, xmlFailures), Summarise(fiasMs, 1, fiasFailures)};
}

void PrintFias(const FiasRows& r) {
    Row("IssueCard over XML | KR over FIAS, median", Figure(r.Xml.MedianMs, " ms"),
        Figure(r.Fias.MedianMs, " ms"), Ratio(r.Fias.MedianMs / r.Xml.MedianMs), "");
    Row("IssueCard over XML | KR over FIAS, p99", Figure(r.Xml.P99Ms, " ms"),
        Figure(r.Fias.P99Ms, " ms"), Ratio(r.Fias.P99Ms / r.Xml.P99Ms), "");
    Row("KR over FIAS: added at the median", "", Figure(r.Fias.MedianMs - r.Xml.MedianMs, " ms"),
        "", "<= 1 ms");
}

} // namespace keyvane::bench
