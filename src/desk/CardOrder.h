#pragma once

#include "common/DateTime.h"
#include "desk/EncoderDirectory.h"
#include "device/CardOperations.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace keyvane {

// Who asked for an order: the way it came in ("XML", "FIAS", "HTTP",
// "desk" for another desk's) and the requester as that way knows it (a
// client's address, the link's peer and workstation, a token's name, a
// desk's certificate name).
struct Requester {
    std::string Way;
    std::string Who;
};

enum class CardOrderKind {
    Issue,      // a new card or a copy (CardIssue::IsCopy)
    ReadCard,   // a guest card and the stay it holds
    ReadNumber, // the number of whatever card lies on the encoder
    Erase,
    EndStay, // the room's stay ends; no encoder is asked
};

// One order for the desk, as a way in made it from its request.
struct CardOrder {
    CardOrderKind Kind = CardOrderKind::ReadCard;
    std::int32_t Encoder = 0;
    // Where the encoder is, when the way has found it already (as the FIAS
    // link's record reader does); found by the service otherwise.
    std::optional<EncoderRoute> Route;
    // Issue: the card. Its Request is made by the service from What and From.
    CardIssue Issue;
    // EndStay: the room's key (building, floor and room joined).
    std::string RoomKey;
    Requester From;
    // The request as its way names it ("IssueCard RequestID=9", "KR").
    std::string What;
    // Waits its turn behind what the encoder has to do (the XML port's
    // requests do); otherwise an encoder at work answers Busy at once.
    bool WaitsTurn = false;
    // Becomes readable when an exchange with another desk is to end.
    int CancelFd = -1;
    // Carried to another desk, so that a retry there writes no second card.
    std::string IdempotencyKey;
    // When the way took the request: another desk is late counting from
    // here, as the way counts its own answer time. Unset: when submitted.
    std::optional<std::chrono::steady_clock::time_point> Asked;
};

// The intent's Request text of an order: what asked for the card, and who.
std::string IntentRequestText(const CardOrder& order);

} // namespace keyvane
