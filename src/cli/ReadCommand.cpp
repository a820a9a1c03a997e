/*
 * Defines read, which sends a DoorClient ReadCard request through ExchangeWithDoor and returns its
 * exit code; it takes no arguments or options of its own.
 */
#include "cli/ReadCommand.h"

#include "cli/DoorExchange.h"
#include "client/DoorClient.h"

namespace keyvane {
namespace {

int Run(const Invocation& call) {
    return ExchangeWithDoor(call, DoorClient::ReadCardRequest());
}

} // namespace

const Command& ReadCommand() {
    static const Command command{
        .Words = {"read"},
        .Summary = "read the card lying on the encoder",
        .ExitStatus = DoorExitStatus,
        .Run = Run,
    };
    return command;
}

} // namespace keyvane
