#pragma once

#include <string>
#include <vector>

namespace keyvane {

struct WineLaunch;

// The box that the maker's closed libraries run in: bubblewrap with no
// network and namespaces of its own, and a view of the Linux side that holds
// Wine's own installation read-only, the host's Wine prefix, the libraries'
// folder, the encoder's device nodes and a /tmp of its own, and nothing of
// the program's files (Option.ini, the logs, Client.db, .pgpass, the home).
namespace WineSandbox {

inline constexpr const char* Install = "apt-get install bubblewrap";

// The prefix made where it is missing, with drive C: only, and every drive
// that maps a folder outside the prefix (Z: is the Linux root) taken out of
// it, so that the libraries find no way out through a drive letter either.
void PreparePrefix(const std::string& prefix);

// The command line that runs `command` in the box for `launch`: bubblewrap's
// arguments, then a small shell that keeps Wine's server for as long as the
// host runs and lets it save the prefix's registry before the box goes.
std::vector<std::string> Command(const WineLaunch& launch, const std::vector<std::string>& command);

// The environment that the box gets: the language and the time zone, Wine's
// own variables and, for our simulated encoder, where its state file is; no
// variable of the program's (a PGPASSWORD, a token) reaches the libraries.
std::vector<std::string> Environment(const WineLaunch& launch, char** environment);

// Empty when bubblewrap makes the box for `launch` here; else why it cannot,
// in bubblewrap's own words where it said any.
std::string Problem(const WineLaunch& launch);

} // namespace WineSandbox
} // namespace keyvane
