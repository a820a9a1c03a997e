/*
 * Sends IssueCard requests one at a time to a records-on desk and times each above the read-back
 * wait, then reads how many record rows the desk's database holds; PrintIssues formats those rows
 * afterwards.
 */
#include "IssueScenario.h"

#include "BenchDesk.h"
#include "BenchTable.h"
#include "support/Sql.h"

namespace keyvane::bench {

IssueRows MeasureIssues(const BenchRun& run) {
    test::DaemonHome desk(DeskSettings(true));
    desk.Start();
    IssueRows rows;
    rows.Requests = run.InTurn();
    std::vector<double> ms;
    int failures = 0;
    for (int i = 0; i < rows.Requests; ++i)
        ms.push_back(IssueAboveWait(desk.Port(), i, failures));
    desk.Stop();
    // Seconds is 1 because only the median and p99 of these times are printed, never the rate.
    rows.Issue = Summarise(ms, 1, failures);
    rows.Committed = static_cast<long>(test::SqlCount(desk.Database(), "T_IssueCardRecord"));
    return rows;
}

void PrintIssues(const IssueRows& r) {
    Row("IssueCard above the 500 ms wait: median", "", Figure(r.Issue.MedianMs, " ms"), "",
        "< 5 ms");
    Row("IssueCard above the 500 ms wait: p99", "", Figure(r.Issue.P99Ms, " ms"), "", "");
    Row("IssueCard: records committed / requests", "",
        std::to_string(r.Committed) + "/" + std::to_string(r.Requests), "", "all");
}

} // namespace keyvane::bench
