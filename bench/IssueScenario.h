#pragma once

#include "BenchLoad.h"

// IssueCard with the records on, every record committed (synchronous=FULL):
// the time above the 500 ms read-back wait, and the records made.
namespace keyvane::bench {

struct IssueRows {
    Stats Issue;
    long Committed = 0;
    int Requests = 0;
};

IssueRows MeasureIssues(const BenchRun& run);
void PrintIssues(const IssueRows& rows);

} // namespace keyvane::bench
