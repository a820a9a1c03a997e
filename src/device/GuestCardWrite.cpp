#include "device/GuestCardWrite.h"

#include "encoder/EncoderLibrary.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace keyvane {
namespace {

constexpr int RoomCardConstant = 2;
// The library needs the time between its write and the read that checks it.
constexpr auto ReadBackWait = std::chrono::milliseconds(500);
// What RoomCard's result text begins with is what the card's data must.
constexpr std::size_t WrittenLength = 16;

// The text with a zero after it, in a buffer of the size the function takes.
template <std::size_t N> std::array<char, N> Terminated(std::string_view text) {
    std::array<char, N> buffer{};
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(buffer.data(), text.data(), n);
    buffer[n] = '\0';
    return buffer;
}

// The bytes up to the first zero byte, at most the whole buffer.
std::string BufferText(std::string_view buffer) {
    return std::string(buffer.substr(0, std::min(buffer.find('\0'), buffer.size())));
}

} // namespace

CardText WrittenCard::ReadBack() const {
    return CardText(BufferText(Result));
}

WrittenCard WriteGuestCard(EncoderLibrary& encoder, const GuestCardWrite& card) {
    if (card.Room.size() > CardText::RoomMax)
        throw std::length_error("a room code of " + std::to_string(card.Room.size()) +
                                " bytes does not fit a card");
    auto issueTime = Terminated<KV_ISSUE_TIME_SIZE>(FormatDateTime("yymmddhhnnss", card.IssuedAt));
    auto checkOut = Terminated<KV_CHECK_OUT_SIZE>(CheckOutText(card.CheckOut));
    auto room = Terminated<KV_ROOM_SIZE>(card.Room);
    std::array<char, KV_RESULT_SIZE> result;
    result.fill(' ');

    encoder.RoomCard(card.HotelId, card.CustomerNo, issueTime.data(), card.Deadbolt ? 1 : 0,
                     checkOut.data(), room.data(), RoomCardConstant, result.data());
    WrittenCard written;
    written.Written =
        BufferText(std::string_view(result.data(), result.size())).substr(0, WrittenLength);

    std::this_thread::sleep_for(ReadBackWait);

    encoder.GetCardInfo(result.data(), card.ReadHotelId, card.ReadCustomerNo);
    written.Result.assign(result.data(), result.size());

    const CardText readBack = written.ReadBack();
    if (std::all_of(result.begin(), result.end(), [](char c) { return c == ' ' || c == '\0'; }))
        written.Outcome = WriteOutcome::NoAnswer;
    else if (readBack.NoCard())
        written.Outcome = WriteOutcome::NoCard;
    else if (!readBack.IsGuestCard())
        written.Outcome = WriteOutcome::NotAGuestCard;
    else if (readBack.WrittenData() != written.Written)
        written.Outcome = WriteOutcome::NotTaken;
    else
        written.Outcome = WriteOutcome::Verified;
    return written;
}

} // namespace keyvane
