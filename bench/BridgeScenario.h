#pragma once

#include "BenchLoad.h"

// ReadCard of a guest card (three library calls) through the maker's
// libraries under Wine, our simulator built as 64-bit Windows libraries,
// beside the same simulator built for Linux. Prints its own table, or why
// there is none.
namespace keyvane::bench {

void BridgeRows(const BenchRun& run);

} // namespace keyvane::bench
