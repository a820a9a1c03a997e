/*
 * Defines the option rows that the guest-card commands share. It also turns a date-time given on
 * the command line into the date and the time apart, after checking that the text reads as a
 * date-time.
 */
#include "cli/CardOptions.h"

#include "common/DateTime.h"

namespace keyvane {

const CommandOption CardOptions::Building{"--building", "CODE", "building code (default empty)"};
const CommandOption CardOptions::Floor{"--floor", "CODE", "floor code (default empty)"};
const CommandOption CardOptions::Guest{"--guest", "NAME", "guest name (default empty)"};
const CommandOption CardOptions::CheckOut{"--checkout", "TIME",
                                          "check-out, \"yyyy-MM-dd hh:mm[:ss]\" (required)"};
const CommandOption CardOptions::Copy{"--copy", "", "a further card for a stay already issued"};
const CommandOption CardOptions::Register{"--register", "ID",
                                          "the PMS registration identifier (default empty)"};

// The text is split at its first blank, so "D T" gives {"D", "T"}. A text with no blank, or one
// that TryStrToDateTime refuses, is a UsageError that names the option.
std::pair<std::string, std::string> SplitDateTime(const std::string& option,
                                                  const std::string& text) {
    const std::size_t blank = text.find(' ');
    if (blank == std::string::npos || !TryStrToDateTime(text))
        throw UsageError(option + " wants \"yyyy-MM-dd hh:mm:ss\", not '" + text + "'");
    return {text.substr(0, blank), text.substr(blank + 1)};
}

} // namespace keyvane
