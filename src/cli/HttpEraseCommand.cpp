/*
 * Defines http erase: a POST with no body to the erase endpoint of the encoder chosen by --encoder
 * (1 by default). It returns CallApi's exit code and lists the encoder options before the shared
 * http ones.
 */
#include "cli/HttpEraseCommand.h"

#include "cli/HttpCall.h"

namespace keyvane {
namespace {

int Run(const Invocation& call) {
    return CallApi(call, "POST", EncoderPath(call) + "/erase");
}

} // namespace

const Command& HttpEraseCommand() {
    static const Command command{
        .Words = {"http", "erase"},
        .Synopsis = "[--encoder N]",
        .Summary = "erase the card lying on the encoder (POST /v1/encoders/N/erase)",
        .Options = {&HttpCall::EncoderOptions(), &HttpCall::Options()},
        .ExitStatus = ApiExitStatus,
        .Run = Run,
    };
    return command;
}

} // namespace keyvane
