/*
 * Defines http status: a GET of /v1/status that takes only the shared http options and returns
 * CallApi's exit code.
 */
#include "cli/HttpStatusCommand.h"

#include "cli/HttpCall.h"

namespace keyvane {
namespace {

int Run(const Invocation& call) {
    return CallApi(call, "GET", "/v1/status");
}

} // namespace

const Command& HttpStatusCommand() {
    static const Command command{
        .Words = {"http", "status"},
        .Summary = "the desk's state: its encoder, the other desks, the FIAS link (GET "
                   "/v1/status)",
        .Options = {&HttpCall::Options()},
        .ExitStatus = ApiExitStatus,
        .Run = Run,
    };
    return command;
}

} // namespace keyvane
