#pragma once

#include "cli/CommandLine.h"

#include <string>
#include <utility>

namespace keyvane {

// What issue and http issue both take to describe a guest card: the same
// options, read the same way.
struct CardOptions {
    static const CommandOption Building, Floor, Guest, CheckOut, Copy, Register;
};

// "yyyy-MM-dd hh:mm[:ss]", as --checkin and --checkout take it, as its
// date and its time; a UsageError naming `option` when it does not read.
std::pair<std::string, std::string> SplitDateTime(const std::string& option,
                                                  const std::string& text);

} // namespace keyvane
