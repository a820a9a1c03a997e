/*
 * Exports the simulated encoder's USB, identity, buzzer and card calls as C functions. Each call
 * hands a lambda to RunCall, which loads the shared State, runs the lambda and saves the State
 * again, and returns Failed where RunCall itself fails. Text arguments are read through Bounded,
 * and results are written through Put into 81-byte buffers.
 */
#include "encoder/EncoderApi.h"
#include "encoder/simulator/SimulatorState.h"

#include <algorithm>
#include <cstring>
#include <string>

// The encoder and card library of the simulated encoder. A real encoder
// answers only what the callers rely on; so does this one.

using keyvane::sim::CardKind;
using keyvane::sim::RunCall;
using keyvane::sim::State;

namespace {

constexpr int Failed = 1;
// Result buffers hold 81 bytes, so Put writes at most 80 characters and then the NUL.
constexpr std::size_t ResultSize = 81;

// The text of a fixed buffer up to its NUL, never past `max` bytes.
std::string_view Bounded(const char* text, std::size_t max) {
    if (!text)
        return {};
    // Without a NUL in the first max bytes the view takes all max of them, so Bounded(room9, 9) on
    // nine letters gives nine letters.
    const void* nul = std::memchr(text, '\0', max);
    return {text, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : max};
}

// Text and its NUL, cut to the buffer.
void Put(char* buffer, std::size_t size, const std::string& text) {
    // size must be at least one to leave room for the NUL; longer text is cut, so a 90-character
    // text becomes its first 80 characters.
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

} // namespace

extern "C" {

ENCODER_EXPORT int ENCODER_CALL IniUsbDevice() {
    return RunCall(Failed, [](State& s) { return s.Attached ? 0 : Failed; });
}

ENCODER_EXPORT int ENCODER_CALL ReadBianHaoID(char* identity81) {
    return RunCall(Failed, [identity81](State& s) {
        if (!s.Attached || !identity81)
            return Failed;
        Put(identity81, ResultSize, keyvane::sim::IdentityText(s.HotelId, s.CustomerNo));
        return 0;
    });
}

ENCODER_EXPORT int ENCODER_CALL Buzzer(int, int) {
    return RunCall(Failed, [](State& s) {
        if (!s.Attached)
            return Failed;
        ++s.Beeps;
        return 0;
    });
}

ENCODER_EXPORT int ENCODER_CALL RoomCard(int hotelId, int customerNo, char* issueTime13,
                                         unsigned char deadbolt, char* checkOut11, char* room9,
                                         int constant2, char* result81) {
    // Taken before RunCall, so the journal's start time also covers the latency sleep that RunCall
    // makes before running the lambda.
    const std::int64_t started = keyvane::sim::WallMs();
    return RunCall(Failed, [=](State& s) {
        if (!s.Attached || s.Card == CardKind::None || !result81)
            return Failed;
        const std::string card = keyvane::sim::GuestCardText(
            hotelId, customerNo, Bounded(issueTime13, 13), deadbolt != 0, Bounded(checkOut11, 11),
            Bounded(room9, 9), constant2);
        // The result is filled before the failure check, so a failed write still hands back the
        // card data it would have written.
        Put(result81, ResultSize, keyvane::sim::CardData(card));
        if (s.FailNextWrite) {
            s.FailNextWrite = false;
            return Failed; // the card keeps what it had
        }
        s.Card = CardKind::Text;
        s.CardText = card;
        keyvane::sim::JournalWrite(started, Bounded(room9, 9));
        return 0;
    });
}

ENCODER_EXPORT int ENCODER_CALL GetCardInfo(char* result81, int, int) {
    return RunCall(Failed, [result81](State& s) {
        if (!s.Attached || !result81)
            return Failed;
        switch (s.Card) {
        // With no card the buffer still gets the no-card text, but the call reports failure.
        case CardKind::None:
            Put(result81, ResultSize, keyvane::sim::NoCardText());
            return Failed;
        case CardKind::Blank:
            Put(result81, ResultSize, keyvane::sim::BlankCardText());
            return 0;
        case CardKind::Text:
            Put(result81, ResultSize, s.CardText);
            return 0;
        }
        return Failed;
    });
}

ENCODER_EXPORT const char* ENCODER_CALL EncoderSimulatorName() {
    return "encoder-sim (simulated card encoder)";
}

} // extern "C"
