/*
 * Defines http read: a GET of the card endpoint of the encoder chosen by --encoder (1 by default),
 * whose JSON answer CallApi prints and whose exit code is returned.
 */
#include "cli/HttpReadCommand.h"

#include "cli/HttpCall.h"

namespace keyvane {
namespace {

int Run(const Invocation& call) {
    return CallApi(call, "GET", EncoderPath(call) + "/card");
}

} // namespace

const Command& HttpReadCommand() {
    static const Command command{
        .Words = {"http", "read"},
        .Synopsis = "[--encoder N]",
        .Summary = "read the card lying on the encoder (GET /v1/encoders/N/card)",
        .Options = {&HttpCall::EncoderOptions(), &HttpCall::Options()},
        .ExitStatus = ApiExitStatus,
        .Run = Run,
    };
    return command;
}

} // namespace keyvane
