/*
 * Defines erase, which takes no arguments and no options of its own and sends the EraseCard
 * request through ExchangeWithDoor.
 */
#include "cli/EraseCommand.h"

#include "cli/DoorExchange.h"
#include "client/DoorClient.h"

namespace keyvane {
namespace {

int Run(const Invocation& call) {
    return ExchangeWithDoor(call, DoorClient::EraseCardRequest());
}

} // namespace

const Command& EraseCommand() {
    static const Command command{
        .Words = {"erase"},
        .Summary = "erase the card lying on the encoder",
        .ExitStatus = DoorExitStatus,
        .Run = Run,
    };
    return command;
}

} // namespace keyvane
