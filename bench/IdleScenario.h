#pragma once

#include "BenchLoad.h"

#include <cstddef>

// Idle clients that connect and say nothing: what each costs keyvaned in
// memory, and what 2000 of them do to a ReadCard's p99.
namespace keyvane::bench {

struct IdleRows {
    Stats Quiet, Held; // one client's reads, without and with the idle ones
    double KiBPerConnection = 0;
    std::size_t Connections = 0;
};

IdleRows MeasureIdle(const BenchRun& run);
void PrintIdle(const IdleRows& rows);

} // namespace keyvane::bench
