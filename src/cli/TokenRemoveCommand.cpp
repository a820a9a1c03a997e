/*
 * Takes a client's token away. Run loads the token file named by the home's Option.ini, removes
 * the entry for the NAME argument and writes the file back. Errors thrown as std::runtime_error
 * end in a message and ExitFailed.
 */
#include "cli/TokenRemoveCommand.h"

#include "cli/ExitStatus.h"
#include "cli/TokenFile.h"
#include "http/HttpTokens.h"

#include <ostream>

namespace keyvane {
namespace {

int Run(const Invocation& call) {
    const std::string& name = call.Arguments()[0];
    try {
        const std::string path = TokenFile::Path(call);
        HttpTokens tokens = HttpTokens::Load(path);
        // An unknown name leaves the file unwritten and reports the path that was searched.
        if (!tokens.Remove(name)) {
            call.Err() << "keyvane-client: no client " << name << " in " << path << '\n';
            return ExitFailed;
        }
        tokens.Save(path);
        return ExitOk;
    } catch (const std::runtime_error& e) {
        call.Err() << "keyvane-client: " << e.what() << '\n';
        return ExitFailed;
    }
}

} // namespace

const Command& TokenRemoveCommand() {
    static const Command command{
        .Words = {"token", "remove"},
        .Arguments = {"NAME"},
        .Synopsis = "NAME [--home DIR]",
        .Summary = "take the client's token away; keyvaned refuses it at once",
        .Options = {&TokenFile::Options()},
        .ExitStatus = TokenExitStatus,
        .Run = Run,
    };
    return command;
}

} // namespace keyvane
