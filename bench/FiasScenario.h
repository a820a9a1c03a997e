#pragma once

#include "BenchLoad.h"

// One keyvaned with a FIAS link (ListenPort, records off) on which the
// benchmark plays the PMS with the PMS's end that keyvane-client plays: an
// IssueCard over XML and a KR over the link in turn, each timed above the
// 500 ms wait from the request's first byte to the answer's last.
namespace keyvane::bench {

struct FiasRows {
    Stats Xml, Fias;
};

FiasRows MeasureFias(const BenchRun& run);
void PrintFias(const FiasRows& rows);

} // namespace keyvane::bench
