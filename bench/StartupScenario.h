#pragma once

#include "BenchLoad.h"

// From the start of the process until it accepts, for the floor and for
// keyvaned (records off), five times each in turn.
namespace keyvane::bench {

struct StartupRows {
    double FloorMedianMs = 0, OursMedianMs = 0;
};

StartupRows MeasureStartup();
void PrintStartup(const StartupRows& rows);

} // namespace keyvane::bench
