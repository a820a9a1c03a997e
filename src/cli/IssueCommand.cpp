/*
 * Defines issue. Run fills IssueCardValues from the options, builds a DoorClient IssueCard request
 * from them, and hands it to ExchangeWithDoor, returning its exit code. Unlike http issue,
 * check-in is required, and the room values go straight to the door-lock request.
 */
#include "cli/IssueCommand.h"

#include "cli/CardOptions.h"
#include "cli/DoorExchange.h"
#include "client/DoorClient.h"

#include <tuple>

namespace keyvane {
namespace {

const OptionGroup& Options() {
    static const OptionGroup group{
        "Options of issue",
        {
            {"--room", "NO", "room number (required)"},
            CardOptions::Building,
            CardOptions::Floor,
            CardOptions::Guest,
            {"--checkin", "TIME", "check-in, \"yyyy-MM-dd hh:mm[:ss]\" (required)"},
            CardOptions::CheckOut,
            CardOptions::Copy,
            CardOptions::Register,
        }};
    return group;
}

int Run(const Invocation& call) {
    const auto room = call.Value("--room");
    const auto checkIn = call.Value("--checkin");
    const auto checkOut = call.Value("--checkout");
    // --room must be present but may be empty, while --checkin and --checkout must be present and
    // non-empty.
    if (!room || !checkIn || checkIn->empty() || !checkOut || checkOut->empty())
        throw UsageError("issue needs --room, --checkin and --checkout");
    IssueCardValues values;
    // Absent optional options become empty strings. Building and floor are not checked here to
    // come together.
    values.RegisterId = call.Value("--register").value_or("");
    values.RoomBuildingCode = call.Value("--building").value_or("");
    values.RoomFloorCode = call.Value("--floor").value_or("");
    values.RoomNo = *room;
    values.GuestName = call.Value("--guest").value_or("");
    // Each time is split into its date and time parts by SplitDateTime, which is given the
    // option's name along with the text.
    std::tie(values.CheckInDate, values.CheckInTime) = SplitDateTime("--checkin", *checkIn);
    std::tie(values.CheckOutDate, values.CheckOutTime) = SplitDateTime("--checkout", *checkOut);
    // IsCopy is true only when --copy appears.
    values.IsCopy = call.Given("--copy");
    return ExchangeWithDoor(call, DoorClient::IssueCardRequest(values));
}

} // namespace

const Command& IssueCommand() {
    static const Command command{
        .Words = {"issue"},
        .Synopsis = "OPTIONS",
        .Summary = "write a guest card; its options follow",
        .Options = {&Options()},
        .ExitStatus = DoorExitStatus,
        .Run = Run,
    };
    return command;
}

} // namespace keyvane
