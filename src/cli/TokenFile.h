#pragma once

#include "cli/CommandLine.h"

#include <string>

namespace keyvane {

// What the token commands share: keyvaned's home (--home), whose
// Option.ini names the TokensFile of [HttpOption], and what their exit
// codes say.
struct TokenFile {
    // --home DIR.
    static const OptionGroup& Options();
    // TokensFile for the home that --home names, or the default home.
    // Throws std::runtime_error when Option.ini does not read.
    static std::string Path(const Invocation& call);
};

extern const char* const TokenExitStatus;

} // namespace keyvane
