#pragma once

#include "common/DateTime.h"
#include "device/CardText.h"

#include <cstdint>
#include <string>

namespace keyvane {

class EncoderLibrary;

// One guest card to write: what RoomCard takes but its constant and its
// result buffer, and the numbers that the read-back gives GetCardInfo.
struct GuestCardWrite {
    std::int32_t HotelId = 0;
    std::int32_t CustomerNo = 0;
    // Goes to the card as "yymmddhhnnss"; the library derives the serial from it.
    TDateTime IssuedAt = 0;
    bool Deadbolt = false;
    // To the minute; CardHoldsCheckOut must hold (the caller says why not).
    DateTimeParts CheckOut{};
    // At most CardText::RoomMax bytes (the caller says why not).
    std::string Room;
    // keyvane reads back with its settings, guestcard with hotel 0.
    std::int32_t ReadHotelId = 0;
    std::int32_t ReadCustomerNo = 0;
};

// How the card read back after its write stands.
enum class WriteOutcome {
    Verified,      // a guest card whose data begins as the write's result text did
    NoAnswer,      // neither call touched the buffer of spaces: no encoder answered
    NoCard,        // the header of no card
    NotAGuestCard, // another header
    NotTaken,      // a guest card, but not holding what was written
};

struct WrittenCard {
    WriteOutcome Outcome = WriteOutcome::NoAnswer;
    // The first 16 characters of the write's result text.
    std::string Written;
    // The whole result buffer after the read-back, zero bytes included.
    std::string Result;

    // The buffer's text up to its first zero byte: what is compared.
    CardText ReadBack() const;
    // All of the buffer: where the serial and the card number are read.
    CardText Full() const { return CardText(Result); }
};

// The library's issue as both programs make it: RoomCard into a result
// buffer of spaces, the 500 ms wait, GetCardInfo into the same buffer, and
// the read-back compared with what the write's result text began with.
// IniUsb is the caller's, as each calls it at a step of its own. A room
// longer than a card holds is not cut: std::length_error.
WrittenCard WriteGuestCard(EncoderLibrary& encoder, const GuestCardWrite& card);

} // namespace keyvane
