#pragma once

#include <string>

namespace keyvane {

class Invocation;

// What the door-lock port's commands (issue, read, erase, send) share:
// their request goes to the server that --host and --port name, within
// --timeout, and the reply is printed.

// Sends `request` and prints the reply; the exit code says its result code.
int ExchangeWithDoor(const Invocation& call, const std::string& request);

// What the exit codes of those commands say.
extern const char* const DoorExitStatus;

} // namespace keyvane
