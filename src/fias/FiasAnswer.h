#pragma once

#include "common/DateTime.h"
#include "fias/FiasOptions.h"
#include "fias/FiasRecord.h"

#include <cstdint>
#include <optional>
#include <string>

namespace keyvane {

class FiasCodePage;
class RoomMap;

// What happened to a key record, as the clerk is told. Each has its answer
// status and its clear texts in one table (FiasAnswer.cpp).
enum class FiasSituation {
    KeyWritten,      // OK
    CopyWritten,     // OK
    CheckedOut,      // OK
    CardRead,        // OK
    EncoderBusy,     // BY
    NoCard,          // RY
    CardNotWritten,  // RY: the card failed its read-back
    EncoderSilent,   // RY: unplugged or not answering
    RemoteDeskDown,  // RY; Detail: the desk's address
    DeskNotStarted,  // RY: no desk has registered the encoder yet
    AnswerTooLate,   // RY: not finished within AnswerWithinMs
    MissingField,    // UR; Detail: the field
    OneShotKey,      // UR
    UnknownKeyType,  // UR; Detail: the KT value
    OneKeyOnly,      // UR: K# other than 1
    BadDate,         // UR; Detail: the field
    DepartureFirst,  // UR: departure not after arrival
    InvalidRoom,     // NG
    UnknownEncoder,  // NG
    OnlineKeyChange, // UR: KM
    CardNumberOnly,  // OK: a card read whose room no record tells; Detail: the card number
    Unreadable,      // UR: not in the code page
    Malformed,       // UR: not a record's form
    Stopping,        // RY: the lock side is stopping and takes no new request
    CheckOutWaiting, // RY: a KD not finished within AnswerWithinMs
    DeparturePast,   // UR: the card would open nothing: its departure is past
    DepartureBeyondCard, // UR: a departure a card cannot hold
    RecordsDown,     // RY: the card's record could not be stored, so none was made (the last)
};

// The answer status of a situation: "OK", "BY", "RY", "UR" or "NG".
const char* FiasStatus(FiasSituation situation);
// The clear text's pattern in a language, with {kc} (the request's KC) and
// {x} (the outcome's detail) still in it.
const char* FiasClearTextPattern(FiasSituation situation, FiasTextLanguage language);

// What a card read found; every part may be missing.
struct FiasCardContent {
    std::optional<std::string> RoomCode; // as on the card
    std::optional<TDateTime> CheckOut;
    std::optional<std::string> RegisterId, GuestName;
};

struct FiasOutcome {
    FiasSituation Situation = FiasSituation::CardNotWritten;
    std::string Detail;                 // room number, field, value: {x} of the clear text
    std::optional<std::int64_t> CardNo; // goes out as $2 unless the request brought its own
    FiasCardContent Card;               // a KZ's read
};

// What every answer repeats of its request.
struct FiasAnswerTo {
    std::string Type; // KR, KD, KZ, KM
    std::string Kc, Ws;
    std::optional<std::string> RegisterId; // G#, when the request had it
    bool HadTrack2 = false;                // the request brought its own $2
};

struct FiasAnswerStyle {
    FiasTextLanguage Language = FiasTextLanguage::Chinese;
    const FiasCodePage& CodePage;
    const RoomMap& Rooms;
};

// At most this many characters of clear text go out.
inline constexpr std::size_t FiasClearTextMax = 40;

// The clear text for the clerk: in the language asked for, in English where
// the code page cannot hold the Chinese one, cut to FiasClearTextMax.
std::string FiasClearText(const FiasAnswerTo& to, const FiasOutcome& outcome,
                          const FiasAnswerStyle& style);

// The answer record: a KZ for a KZ, a KA for anything else. Characters the
// code page lacks go out as "?"; a repeated value is cut to 100 characters
// and a guest name to 40, so that every answer fits in one record.
FiasRecord BuildFiasAnswer(const FiasAnswerTo& to, const FiasOutcome& outcome,
                           const FiasAnswerStyle& style);

} // namespace keyvane
