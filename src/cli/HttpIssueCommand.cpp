/*
 * Defines http issue. Run checks the options, builds the JSON body of a POST to /v1/keys, and
 * sends it through CallApi with an Idempotency-Key header. The room goes out as a plain string, or
 * as an object of building, floor and room when both codes are given. Each "yyyy-MM-dd hh:mm[:ss]"
 * time is turned into the API's form, with a T between date and time. Optional fields absent from
 * the command line are left out of the body.
 */
#include "cli/HttpIssueCommand.h"

#include "cli/CardOptions.h"
#include "cli/HttpCall.h"
#include "client/ApiClient.h"

#include <nlohmann/json.hpp>
#include <ostream>

namespace keyvane {
namespace {

const OptionGroup& Options() {
    static const OptionGroup group{
        "Options of http issue",
        {
            HttpCall::Encoder,
            {"--room", "NO",
             "the PMS room number, mapped as the FIAS link maps it; with --building and "
             "--floor, the lock's codes (required)"},
            CardOptions::Building,
            CardOptions::Floor,
            CardOptions::Guest,
            {"--checkin", "TIME", "check-in, \"yyyy-MM-dd hh:mm[:ss]\" (default: now)"},
            CardOptions::CheckOut,
            CardOptions::Copy,
            CardOptions::Register,
            {"--idempotency-key", "KEY",
             "the key of this card; default a fresh one, printed on standard error first, so "
             "that a retry after no answer can give it again and get the first answer, not a "
             "second card"},
        }};
    return group;
}

// "yyyy-MM-dd hh:mm[:ss]", as issue takes it, in the API's form with a T.
std::string ApiTime(const std::string& option, const std::string& text) {
    const auto [date, time] = SplitDateTime(option, text);
    return date + "T" + time;
}

int Run(const Invocation& call) {
    const std::string room = call.Value("--room").value_or("");
    const auto checkOut = call.Value("--checkout");
    // Only --room and --checkout are required here. When --checkin is absent, checkIn is simply
    // left out of the body.
    if (room.empty() || !checkOut)
        throw UsageError("http issue needs --room and --checkout");
    const std::string building = call.Value("--building").value_or("");
    const std::string floor = call.Value("--floor").value_or("");
    // Building and floor come both or neither, since the room object needs both codes; one alone
    // is a usage error.
    if (building.empty() != floor.empty())
        throw UsageError("http issue takes --building and --floor together");

    nlohmann::json body;
    body["encoder"] = call.Number(HttpCall::Encoder.Name, 1);
    if (building.empty())
        body["room"] = room;
    else
        body["room"] = {{"building", building}, {"floor", floor}, {"room", room}};
    if (const auto guest = call.Value("--guest"))
        body["guest"] = *guest;
    if (const auto checkIn = call.Value("--checkin"))
        body["checkIn"] = ApiTime("--checkin", *checkIn);
    body["checkOut"] = ApiTime("--checkout", *checkOut);
    if (const auto registerId = call.Value("--register"))
        body["registerId"] = *registerId;
    // "copy" appears in the body only when the flag is given; otherwise it is omitted rather than
    // sent as false.
    if (call.Given("--copy"))
        body["copy"] = true;

    // An empty --idempotency-key counts as none. A fresh key is printed and flushed to standard
    // error before the request, so it is already visible if the call gets no answer and must be
    // retried with the same key.
    std::string key = call.Value("--idempotency-key").value_or("");
    if (key.empty()) {
        key = ApiClient::NewIdempotencyKey();
        call.Err() << "Idempotency-Key: " << key << std::endl;
    }
    return CallApi(call, "POST", "/v1/keys", body.dump(), {"Idempotency-Key: " + key});
}

} // namespace

const Command& HttpIssueCommand() {
    static const Command command{
        .Words = {"http", "issue"},
        .Synopsis = "OPTIONS",
        .Summary = "write a guest card through the HTTP API, as a kiosk asks for it (POST "
                   "/v1/keys)",
        .Options = {&Options(), &HttpCall::Options()},
        .ExitStatus = ApiExitStatus,
        .Run = Run,
    };
    return command;
}

} // namespace keyvane
