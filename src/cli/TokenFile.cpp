/*
 * Holds what the token commands share: the --home option group, their exit-status text, and the
 * path of the tokens file. Path takes that file from the TokensFile setting of Option.ini, found
 * in --home or, without it, in the default home for the program's directory.
 */
#include "cli/TokenFile.h"

#include "common/AppPaths.h"
#include "http/HttpOptions.h"

namespace keyvane {
namespace {

// As the help names it, without the trailing separator.
std::string ServiceHome() {
    const std::string home = ServiceHomeDirectory();
    return home.substr(0, home.size() - 1);
}

} // namespace

const char* const TokenExitStatus =
    "0, or 1 when the token file cannot be read or written, or refuses the change (a client "
    "that has a token already, or none to remove)";

const OptionGroup& TokenFile::Options() {
    static const OptionGroup group{
        "Options of token, for each of its commands",
        {{"--home", "DIR",
          "keyvaned's home, the directory of its Option.ini (default: the program's "
          "directory; installed under /usr, the service's home " +
              ServiceHome() + ")"}}};
    return group;
}

std::string TokenFile::Path(const Invocation& call) {
    // The separator lets file names be appended: --home /srv/kv reads /srv/kv/Option.ini.
    const std::string home = WithTrailingSeparator(
        call.Value("--home").value_or(DefaultHomeDirectory(ProgramDirectory())));
    return HttpOptions::Load(home + "Option.ini", home).TokensFile;
}

} // namespace keyvane
