#pragma once

#include "BenchLoad.h"

// ReadCard of a blank card against the floor, side by side: one client,
// then sixteen, each request on a connection of its own.
namespace keyvane::bench {

struct ReadRows {
    Stats Floor1, Ours1, Floor16, Ours16;
};

ReadRows MeasureReads(const BenchRun& run);
void PrintReads(const ReadRows& rows);

} // namespace keyvane::bench
