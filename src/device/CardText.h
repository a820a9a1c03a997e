#pragma once

#include "common/DateTime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keyvane {

struct GuestCard;

// The fixed-position text that the encoder's card read leaves in its result
// buffer, positions counting from 1: serial 1–8 (card number 4–7), header
// 9–14, customer number 15–18, card data 19–56. A guest card's data, as the
// encoder writes it: check value 19–22, hotel 23–26, check-out yymmddhhnn
// 27–36, deadbolt 37–38, the room's bytes 39–54, kind 55–56. Erasing a card
// rewrites it from these fields, so this is the one place that knows them.
class CardText {
  public:
    static constexpr std::string_view GuestCardHeader = "552101";
    static constexpr std::string_view NoCardHeader = "552100";
    // The room text holds at most this many bytes.
    static constexpr std::size_t RoomMax = 8;
    // Positions 1 to this hold the card text; what follows means nothing.
    static constexpr std::size_t CardLength = 56;
    // A card read takes this many bytes of the result buffer, zeros included.
    static constexpr std::size_t ReadLength = 61;

    explicit CardText(std::string text) : text_(std::move(text)) {}

    const std::string& Text() const { return text_; }
    std::string_view Serial() const;
    std::string_view Header() const;
    std::string_view CustomerField() const;
    // Positions 19–56, as the log shows them after "cardHexStr=".
    std::string_view Data() const;
    // Positions 19–34: what the write's own result text must begin with.
    std::string_view WrittenData() const;
    std::string_view CheckOutField() const;

    // Nothing came back: no byte but zeros (an unplugged encoder leaves the
    // buffer as the caller cleared it).
    bool Empty() const;
    bool NoCard() const { return Header() == NoCardHeader; }
    bool IsGuestCard() const { return Header() == GuestCardHeader; }
    // Positions 19–50 all "F": a card that holds nothing.
    bool Blank() const;
    // Serial, header and customer number are hexadecimal digits, as on any
    // card; otherwise the text is not a card's.
    bool Readable() const;

    // The hexadecimal fields; none when the field is not hexadecimal.
    std::optional<std::int32_t> CardNo() const;
    std::optional<std::int32_t> CustomerNo() const;

    // A guest card's fields; none when the card does not hold them readably.
    // The room: its bytes up to the first zero, printable, at least one.
    std::optional<std::string> Room() const;
    // The check-out to the minute, in 2000–2099.
    std::optional<TDateTime> CheckOut() const;
    std::optional<bool> Deadbolt() const;
    // All three, from a card whose header is a guest card's.
    std::optional<GuestCard> Guest() const;

    // For the log, which a clerk and an auditor read but which must not let
    // anyone make this hotel's cards: the serial and the header as they are,
    // every further position of the card text (customer number, card data)
    // as "*", nothing past the card text, and no control byte.
    std::string Masked() const;
    // The card data (positions 19–56) so masked.
    std::string MaskedData() const;

  private:
    std::string text_;
};

// A hotel identifier or customer number for the log: its last digit only.
std::string MaskedNumber(std::int64_t value);

// The check-outs a card can hold: its year has two digits.
inline constexpr DateTimeParts EarliestCheckOut{2000, 1, 1, 0, 0, 0, 0};
inline constexpr DateTimeParts LatestCheckOut{2099, 12, 31, 23, 59, 0, 0};

// Whether a check-out (to the minute; seconds are not looked at) lies in
// EarliestCheckOut..LatestCheckOut.
bool CardHoldsCheckOut(const DateTimeParts& checkOut);
// The check-out as RoomCard takes it and the card holds it: "yymmddhhnn".
std::string CheckOutText(const DateTimeParts& checkOut);

} // namespace keyvane
