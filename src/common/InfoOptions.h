#pragma once

#include <ostream>
#include <string_view>

namespace keyvane {

// --help or --version among the arguments: `help`, or the program's name and
// version, written to `out`, and true, so that a desktop program can answer
// before it needs a display. Every other argument is left to the toolkit.
bool AnswerInfoOption(int argc, const char* const* argv, std::string_view program,
                      std::string_view help, std::ostream& out);

} // namespace keyvane
