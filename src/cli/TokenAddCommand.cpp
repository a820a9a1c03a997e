/*
 * Makes a token for a client of the HTTP API. Run checks the --scopes list, loads the token file
 * named by the home's Option.ini and adds the client NAME with those scopes. It then writes the
 * file back and prints the new token. Any std::runtime_error from finding, loading, adding or
 * saving ends in a message and ExitFailed.
 */
#include "cli/TokenAddCommand.h"

#include "cli/ExitStatus.h"
#include "cli/TokenFile.h"
#include "http/HttpTokens.h"

#include <ostream>

namespace keyvane {
namespace {

const OptionGroup& Options() {
    static const OptionGroup group{
        "Options of token add",
        {{"--scopes", "LIST",
          "what the token may do: keys, read and status, comma-separated (required)"}}};
    return group;
}

int Run(const Invocation& call) {
    const auto scopesText = call.Value("--scopes");
    if (!scopesText)
        throw UsageError("token add needs --scopes LIST");
    const auto scopes = ReadHttpScopes(*scopesText);
    // A list that reads but grants no scope (a zero mask) is refused just like one that does not
    // read.
    if (!scopes || *scopes == 0)
        throw UsageError("--scopes takes keys, read and status, comma-separated");
    try {
        const std::string path = TokenFile::Path(call);
        HttpTokens tokens = HttpTokens::Load(path);
        const std::string token = tokens.Add(call.Arguments()[0], *scopes);
        // Saving comes before printing, so a token whose save threw is never printed.
        tokens.Save(path);
        call.Out() << token << '\n';
        return ExitOk;
    } catch (const std::runtime_error& e) {
        call.Err() << "keyvane-client: " << e.what() << '\n';
        return ExitFailed;
    }
}

} // namespace

const Command& TokenAddCommand() {
    static const Command command{
        .Words = {"token", "add"},
        .Arguments = {"NAME"},
        .Synopsis = "NAME --scopes LIST [--home DIR]",
        .Summary = "make a token for the HTTP API's client NAME with the scopes LIST (keys, "
                   "read, status, comma-separated), print it once and keep only its hash in "
                   "the TokensFile of [HttpOption] (HttpTokens.ini in the home)",
        .Options = {&Options(), &TokenFile::Options()},
        .ExitStatus = TokenExitStatus,
        .Run = Run,
    };
    return command;
}

} // namespace keyvane
