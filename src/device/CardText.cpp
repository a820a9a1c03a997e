/*
 * Parses the fixed-position text of an encoder card read into checked fields, so a malformed read
 * gives none instead of a wrong value, and builds the masked forms the log shows. Every field is
 * cut with Copy at the header's 1-based positions and checked for width, so a text that is too
 * short fails its check. Guest combines Room, CheckOut and Deadbolt, and CheckOutText writes the
 * same yymmddhhnn layout that CheckOut parses.
 */
#include "device/CardText.h"

#include "common/TextConvert.h"
#include "device/BaseDoorlock.h"

#include <algorithm>
#include <charconv>

namespace keyvane {
namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The width is checked as well as the digits, so a text cut short by Copy fails instead of parsing
// fewer digits.
bool AllHex(std::string_view field, std::size_t width) {
    return field.size() == width && std::all_of(field.begin(), field.end(), IsHexDigit);
}

std::optional<std::int32_t> HexField(std::string_view field) {
    if (!AllHex(field, 4))
        return std::nullopt;
    return TryStrToInt("$" + std::string(field));
}

// Two decimal digits, or -1.
int TwoDigits(std::string_view text, std::size_t at) {
    // The size test keeps a lone last digit, such as a trailing "5", from being read as a
    // two-digit value.
    const auto value = ReadDecimal(text.substr(at, 2));
    return value && text.size() >= at + 2 ? static_cast<int>(*value) : -1;
}

std::int64_t Minutes(const DateTimeParts& p) {
    // Packs the parts as yyyymmddhhnn in one decimal number, so number order is time order:
    // 2099-12-31 23:59 becomes 209912312359.
    return (((std::int64_t{p.Year} * 100 + p.Month) * 100 + p.Day) * 100 + p.Hour) * 100 + p.Minute;
}

void AppendTwoDigits(std::string& out, int value) {
    // Only the last two decimal digits of the value are written, so a value of 25 gives "25".
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

} // namespace

std::string_view CardText::Serial() const {
    return Copy(text_, 1, 8);
}

std::string_view CardText::Header() const {
    return Copy(text_, 9, 6);
}

std::string_view CardText::CustomerField() const {
    return Copy(text_, 15, 4);
}

std::string_view CardText::Data() const {
    return Copy(text_, 19, 38);
}

std::string_view CardText::WrittenData() const {
    return Copy(text_, 19, 16);
}

std::string_view CardText::CheckOutField() const {
    return Copy(text_, 27, 10);
}

bool CardText::Empty() const {
    // An empty text also counts as Empty, because it holds no nonzero byte.
    return std::all_of(text_.begin(), text_.end(), [](char c) { return c == '\0'; });
}

bool CardText::Blank() const {
    const std::string_view data = Copy(text_, 19, 32);
    return data.size() == 32 &&
           std::all_of(data.begin(), data.end(), [](char c) { return c == 'F'; });
}

bool CardText::Readable() const {
    return AllHex(Copy(text_, 1, 18), 18);
}

std::optional<std::int32_t> CardText::CardNo() const {
    return HexField(Copy(text_, 4, 4));
}

std::optional<std::int32_t> CardText::CustomerNo() const {
    return HexField(CustomerField());
}

std::optional<std::string> CardText::Room() const {
    const std::string_view field = Copy(text_, 39, 2 * RoomMax);
    if (!AllHex(field, 2 * RoomMax))
        return std::nullopt;
    std::string room;
    bool ended = false;
    // Each pair of hex digits is one byte of the room. Zeros after the end pad the field, but a
    // nonzero byte after a zero rejects the whole field.
    for (std::size_t i = 0; i < field.size(); i += 2) {
        unsigned byte = 0;
        std::from_chars(field.data() + i, field.data() + i + 2, byte, 16);
        if (byte == 0) {
            ended = true;
        } else if (ended || byte < 0x20 || byte == 0x7F) {
            // A byte after the end, or one no room code holds: not a room we wrote.
            return std::nullopt;
        } else {
            room += static_cast<char>(byte);
        }
    }
    if (room.empty())
        return std::nullopt;
    return room;
}

std::optional<TDateTime> CardText::CheckOut() const {
    const std::string_view field = CheckOutField();
    if (field.size() != 10)
        return std::nullopt;
    DateTimeParts parts;
    int* const targets[] = {&parts.Year, &parts.Month, &parts.Day, &parts.Hour, &parts.Minute};
    for (std::size_t i = 0; i < 5; ++i) {
        *targets[i] = TwoDigits(field, 2 * i);
        if (*targets[i] < 0)
            return std::nullopt;
    }
    // The card's two-digit year is read as 2000–2099. Whether the parts form a real date is left
    // to TryEncodeDateTime.
    parts.Year += 2000;
    parts.Second = 0;
    return TryEncodeDateTime(parts);
}

std::optional<bool> CardText::Deadbolt() const {
    const std::string_view field = Copy(text_, 37, 2);
    // Only these two exact codes count; any other value means the field is unreadable.
    if (field == "01")
        return true;
    if (field == "00")
        return false;
    return std::nullopt;
}

std::optional<GuestCard> CardText::Guest() const {
    if (!IsGuestCard())
        return std::nullopt;
    const auto room = Room();
    const auto checkOut = CheckOut();
    const auto deadbolt = Deadbolt();
    if (!room || !checkOut || !deadbolt)
        return std::nullopt;
    return GuestCard{*room, *checkOut, *deadbolt};
}

std::string CardText::Masked() const {
    const std::string_view shown = Copy(text_, 1, 14);
    // The stars cover only what follows the shown part, up to CardLength. A full 61-byte read
    // shows 14 characters and 42 stars; a shorter text gets fewer stars.
    return ShowControlBytes(shown) +
           std::string(Copy(text_, shown.size() + 1, CardLength - shown.size()).size(), '*');
}

std::string CardText::MaskedData() const {
    return std::string(Data().size(), '*');
}

std::string MaskedNumber(std::int64_t value) {
    const std::string digits = std::to_string(value);
    // Only the last character survives, so 1234 becomes "***4".
    return "***" + digits.substr(digits.size() - 1);
}

bool CardHoldsCheckOut(const DateTimeParts& checkOut) {
    // Compared on the packed minute scale, so seconds play no part.
    const std::int64_t at = Minutes(checkOut);
    return at >= Minutes(EarliestCheckOut) && at <= Minutes(LatestCheckOut);
}

std::string CheckOutText(const DateTimeParts& checkOut) {
    std::string text;
    // The year must lie in 2000–2099 for CheckOut to read this text back as the same year.
    AppendTwoDigits(text, checkOut.Year % 100);
    AppendTwoDigits(text, checkOut.Month);
    AppendTwoDigits(text, checkOut.Day);
    AppendTwoDigits(text, checkOut.Hour);
    AppendTwoDigits(text, checkOut.Minute);
    return text;
}

} // namespace keyvane
