/*
 * Sends one request to the door-lock server that --host and --port name, waiting at most --timeout
 * seconds. It prints the reply's text to `out` and turns its result code into an exit code. A
 * failure to get a reply is described on `err`.
 */
#include "cli/DoorExchange.h"

#include "cli/CommandLine.h"
#include "cli/ExitStatus.h"
#include "client/DoorClient.h"

#include <ostream>

namespace keyvane {

const char* const DoorExitStatus =
    "0 for result code 200, 1 for 500, 2 when no reply came (connection refused or closed "
    "without a reply) or it carries neither";

int ExchangeWithDoor(const Invocation& call, const std::string& request) {
    DoorReply reply;
    try {
        reply = DoorClient(call.Host(), call.Port())
                    .Send(request, std::chrono::seconds(call.TimeoutSeconds()));
    } catch (const DoorClientError& e) {
        using Kind = DoorClientError::Kind;
        if (e.What() == Kind::TimedOut)
            call.Err() << "keyvane-client: no reply within " << call.TimeoutSeconds()
                       << " seconds\n";
        else if (e.What() == Kind::NoReply)
            call.Err() << "keyvane-client: the server closed the connection without a reply\n";
        else
            call.Err() << "keyvane-client: " << e.what() << '\n';
        // Every DoorClientError, of any kind, gives ExitNoReply.
        return ExitNoReply;
    }
    // The reply is printed before its code is judged, so a failing reply is still shown.
    call.Out() << reply.Text << '\n';
    if (reply.ResultCode == "200")
        return ExitOk;
    if (reply.ResultCode == "500")
        return ExitFailed;
    // A reply with any result code other than "200" or "500" exits as if none had come, as
    // DoorExitStatus says.
    call.Err() << "keyvane-client: the reply carries no result code 200 or 500\n";
    return ExitNoReply;
}

} // namespace keyvane
