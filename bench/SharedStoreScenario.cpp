/*
 * Starts a PostgreSQL server and two records-on desks: one keeps records in its local Client.db,
 * the other in a fresh database on that server. IssueCard requests alternate between the two
 * desks, so both face the same load on the machine. Times are taken above the read-back wait, and
 * after both desks stop, the committed count is read from the shared store.
 */
#include "SharedStoreScenario.h"

#include "BenchDesk.h"
#include "BenchTable.h"
#include "support/PostgresServer.h"

#include <algorithm>

namespace keyvane::bench {

SharedStoreRows MeasureSharedStore(const BenchRun& run) {
    test::PostgresServer server(test::PostgresServer::Options{true});
    const std::string store = server.CreateDatabase("bench");
    test::DaemonHome local(DeskSettings(true));
    test::DaemonHome shared(DeskSettings(true, "RecordStore=" + store + "\r\n"));
    local.Start();
    shared.Start();

    SharedStoreRows rows;
    // At least 20 requests, whatever InTurn gives.
    rows.Requests = std::max(20, run.InTurn());
    std::vector<double> localMs, sharedMs;
    int localFailures = 0, sharedFailures = 0;
    for (int i = 0; i < rows.Requests; ++i) {
        localMs.push_back(IssueAboveWait(local.Port(), i, localFailures));
        sharedMs.push_back(IssueAboveWait(shared.Port(), i, sharedFailures));
    }
    local.Stop();
    shared.Stop();
    rows.Local = Summarise(localMs, 1, localFailures);
    rows.Shared = Summarise(sharedMs, 1, sharedFailures);
    // The count query returns one row with one cell; stol throws if that cell is not a number.
    rows.Committed =
        std::stol(server.Rows("bench", "select count(*) from T_IssueCardRecord")[0][0]);
    return rows;
}

void PrintSharedStore(const SharedStoreRows& r) {
    Row("IssueCard: Client.db | shared store, median", Figure(r.Local.MedianMs, " ms"),
        Figure(r.Shared.MedianMs, " ms"), Ratio(r.Shared.MedianMs / r.Local.MedianMs),
        "shared <= 5 ms");
    Row("IssueCard: Client.db | shared store, p99", Figure(r.Local.P99Ms, " ms"),
        Figure(r.Shared.P99Ms, " ms"), Ratio(r.Shared.P99Ms / r.Local.P99Ms), "");
    Row("IssueCard, shared store: records committed", "",
        std::to_string(r.Committed) + "/" + std::to_string(r.Requests), "", "all");
}

} // namespace keyvane::bench
