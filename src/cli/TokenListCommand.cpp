/*
 * Lists the HTTP API's clients. Run loads the token file named by the home's Option.ini and prints
 * each entry's name and scope text on a line of its own, and nothing else of the entry. Any
 * std::runtime_error from finding or loading the file ends in a message and ExitFailed.
 */
#include "cli/TokenListCommand.h"

#include "cli/ExitStatus.h"
#include "cli/TokenFile.h"
#include "http/HttpTokens.h"

#include <ostream>

namespace keyvane {
namespace {

int Run(const Invocation& call) {
    try {
        const HttpTokens tokens = HttpTokens::Load(TokenFile::Path(call));
        for (const auto& entry : tokens.Entries())
            call.Out() << entry.Name << ' ' << HttpScopesText(entry.Scopes) << '\n';
        return ExitOk;
    } catch (const std::runtime_error& e) {
        call.Err() << "keyvane-client: " << e.what() << '\n';
        return ExitFailed;
    }
}

} // namespace

const Command& TokenListCommand() {
    static const Command command{
        .Words = {"token", "list"},
        .Synopsis = "[--home DIR]",
        .Summary = "the clients and their scopes",
        .Options = {&TokenFile::Options()},
        .ExitStatus = TokenExitStatus,
        .Run = Run,
    };
    return command;
}

} // namespace keyvane
