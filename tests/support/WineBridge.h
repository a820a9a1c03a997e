#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The encoder bridge's pieces in this build, for tests that run the maker's
// libraries (our simulator built as them) under Wine.
namespace keyvane::test {

// The one Wine prefix that the tests of one run share; a ctest fixture makes it.
std::string SharedWinePrefix();
// The simulated encoder built as Windows libraries, "i686" or "x86_64".
std::string WindowsSimulatorDir(const std::string& arch);
// The tests' stand-in Windows libraries: "whole" or "no-getcardinfo".
std::string WindowsStubDir(const std::string& arch, const std::string& set);
// The architecture whose Wine runs here and whose set the build made ("x86_64"
// before "i686"), or "" when there is none.
std::string RunnableWindowsArch();
// Empty when this machine runs Wine's loader for `bits`-bit programs; else why not.
std::string WineCannotRun(int bits);

// A program directory as an installation has it: the named programs of this
// build, both encoder hosts and the libraries in `libraryDir` (none if empty).
void MakeProgramDirectory(const std::string& dir, const std::vector<std::string>& programs,
                          const std::string& libraryDir);

// The encoder hosts running as children of `parent`.
std::vector<pid_t> EncoderHostsOf(pid_t parent);

} // namespace keyvane::test
