#pragma once

#include <string>

namespace keyvane {

// The directory of the running program, with its trailing separator,
// found from /proc/self/exe and never from the current directory.
std::string ProgramDirectory();

// `dir` with exactly one trailing separator.
std::string WithTrailingSeparator(std::string dir);

// Whether `dir` is where the package installs the programs: under /usr,
// which stays read-only while programs run (even for root, who could write
// there).
bool IsInstalledPlace(const std::string& dir);

// A path named in a file of `dir` (a setting in Option.ini): a relative one
// is taken in `dir`; an empty or absolute one stays as it is.
std::string PathIn(const std::string& dir, const std::string& path);

// Whether a program may keep its files beside itself in `dir`: we can write
// there and it is not the installed place.
bool KeepsFilesBeside(const std::string& dir);

// The home of keyvaned run as the package's service, with its trailing
// separator: /var/lib/keyvane/, as the unit's --home names it.
std::string ServiceHomeDirectory();

// Where keyvaned and keyvane-client find Option.ini, and keep what they
// write, when no --home is given: the service's home when `programDir` is
// the installed place, else `programDir` itself (a build tree, a copied
// folder), with its trailing separator.
std::string DefaultHomeDirectory(const std::string& programDir);

// The user's folder for keyvane's files: $XDG_DATA_HOME/keyvane/, or
// $HOME/.local/share/keyvane/ when XDG_DATA_HOME is unset, empty or
// relative. Empty when neither gives an absolute path.
std::string UserDataDirectory(const char* xdgDataHome, const char* home);

// Where the desktop program keeps Option.ini, its logs and Client.db: its
// own directory when KeepsFilesBeside, else UserDataDirectory, created with
// its missing parents (owner only). Throws std::runtime_error when there is
// no such folder or it cannot be made.
std::string DesktopHomeDirectory(const std::string& programDir, const char* xdgDataHome,
                                 const char* home);

} // namespace keyvane
