#pragma once

#include "support/DaemonHome.h"

#include <string>
#include <sys/types.h>

// The desks the benchmark measures: keyvaned of this build in a home of the
// tests' own (tests/support), started as the tests start it.
namespace keyvane::bench {

// A desk on the simulated encoder with no device latency; `records`:
// UseNativeDoorlockDb and SaveDoorlockRecord on; `more`: further lines of
// [DoorlockOption].
test::DaemonHome::Settings DeskSettings(bool records, const std::string& more = "");
// More sections or lines at the end of the desk's Option.ini, each line
// ending in CR LF.
void AddSettings(test::DaemonHome& desk, const std::string& lines);
// Starts the desk's keyvaned: the milliseconds until it accepts on its
// port, looked at every 200 µs. Throws when it ends first or never does.
double StartTimed(test::DaemonHome& desk);
// The resident memory of a process, in KiB.
long RssKiB(pid_t pid);

} // namespace keyvane::bench
