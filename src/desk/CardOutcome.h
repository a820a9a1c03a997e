#pragma once

#include "common/DateTime.h"
#include "device/CardOperations.h"

#include <cstdint>
#include <optional>
#include <string>

namespace keyvane {

// What became of an order, whichever way it came: each way turns it into
// its own answer through its own table.
enum class CardSituation {
    Written,     // a new card, CardNo
    CopyWritten, // a copy, CardNo
    Read,        // Card (and CardNo)
    Erased,
    StayEnded,
    NoCard,         // nothing to read on the encoder, or a card that is not a guest card
    NotWritten,     // the card failed its write or its read-back
    EncoderSilent,  // the encoder did not answer (unplugged, an error inside it)
    Busy,           // the encoder works on another order
    DeskDown,       // the other desk did not answer; Desk names it
    DeskLate,       // the other desk has not answered the order before in time
    DeskNotStarted, // no desk has registered the encoder yet: it may come
    Refused,        // not attempted: Refusal says why; retrying cannot help
    Stopping,       // the desk takes no new orders
    UnknownEncoder, // no desk has that encoder
};

// What a card read found: its room and check-out when this desk's encoder
// read a guest card; another desk's read gives its number alone.
struct CardRead {
    std::optional<std::string> RoomCode; // as on the card
    std::optional<TDateTime> CheckOut;
    // From the issue record of that number, room and check-out.
    std::optional<std::string> RegisterId, GuestName;
};

struct CardOutcome {
    CardSituation Situation = CardSituation::NotWritten;
    IssueRefusal Refusal = IssueRefusal::None;
    std::int64_t CardNo = 0;
    std::string Desk; // DeskDown, DeskLate: the other desk's name or address
    CardRead Card;

    bool Ok() const;
};

// A short word for each situation, for figures and logs ("written", "busy").
const char* CardSituationName(CardSituation situation);

} // namespace keyvane
