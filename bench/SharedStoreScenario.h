#pragma once

#include "BenchLoad.h"

// IssueCard with the records on, sent in turn to a desk on Client.db and a
// desk on a PostgreSQL database of a server started here (every commit
// synced, as in production), so that both meet the same machine.
namespace keyvane::bench {

struct SharedStoreRows {
    Stats Local, Shared;
    long Committed = 0; // in the shared store
    int Requests = 0;
};

SharedStoreRows MeasureSharedStore(const BenchRun& run);
void PrintSharedStore(const SharedStoreRows& rows);

} // namespace keyvane::bench
