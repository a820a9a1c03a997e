/*
 * Defines http checkout. Run takes the one ROOM argument, percent-encodes it into a single path
 * segment, and posts with no body to that room's checkout endpoint through CallApi, whose exit
 * code it returns.
 */
#include "cli/HttpCheckoutCommand.h"

#include "cli/HttpCall.h"

#include <cctype>

namespace keyvane {
namespace {

// The URL's path segment for `text`: anything but the unreserved
// characters percent-encoded, so that a room number stays one segment.
std::string PathSegment(const std::string& text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    // Each byte is judged as unsigned, so a multi-byte UTF-8 character is encoded byte by byte.
    // For example, "12/A" becomes "12%2FA" and a space becomes %20, so neither can split the path.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += {'%', Hex[c >> 4], Hex[c & 15]};
    }
    return out;
}

int Run(const Invocation& call) {
    const std::string& room = call.Arguments()[0];
    // The declared ROOM argument is read at index 0; an empty one is refused before any request is
    // made.
    if (room.empty())
        throw UsageError("http checkout needs one ROOM");
    return CallApi(call, "POST", "/v1/rooms/" + PathSegment(room) + "/checkout");
}

} // namespace

const Command& HttpCheckoutCommand() {
    static const Command command{
        .Words = {"http", "checkout"},
        .Arguments = {"ROOM"},
        .Synopsis = "ROOM",
        .Summary = "end the stay in the PMS room ROOM, as the FIAS link's KD does (POST "
                   "/v1/rooms/ROOM/checkout)",
        .Options = {&HttpCall::Options()},
        .ExitStatus = ApiExitStatus,
        .Run = Run,
    };
    return command;
}

} // namespace keyvane
