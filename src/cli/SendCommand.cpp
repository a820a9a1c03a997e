/*
 * Defines send, which reads FILE whole in binary mode and passes its bytes unchanged, as the
 * request, to ExchangeWithDoor, returning its exit code.
 */
#include "cli/SendCommand.h"

#include "cli/DoorExchange.h"

#include <fstream>
#include <iterator>

namespace keyvane {
namespace {

int Run(const Invocation& call) {
    const std::string& path = call.Arguments()[0];
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened is a usage error; an empty file is read as an empty request.
    if (!in)
        throw UsageError("cannot read " + path);
    // istreambuf_iterator copies every byte, including zeros, newlines and whitespace, with none
    // of the skipping that formatted input would do.
    const std::string request{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return ExchangeWithDoor(call, request);
}

} // namespace

const Command& SendCommand() {
    static const Command command{
        .Words = {"send"},
        .Arguments = {"FILE"},
        .Synopsis = "FILE",
        .Summary = "send the bytes of FILE as the request (a zero byte is added when the file "
                   "holds none)",
        .ExitStatus = DoorExitStatus,
        .Run = Run,
    };
    return command;
}

} // namespace keyvane
