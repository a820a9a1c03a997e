#pragma once

#include <string>
#include <string_view>

namespace keyvane {

enum class HttpLanguage { Chinese, English };

// Which of Chinese and English the client reads first, by Accept-Language
// (weights counted); `fallback` when it names neither.
HttpLanguage ChooseHttpLanguage(std::string_view acceptLanguage, HttpLanguage fallback);

// Every error the API answers, each with its status and its texts.
enum class HttpProblem {
    NoToken,  // 401
    NoScope,  // 403
    NotFound, // 404: no such route
    MethodNotAllowed,
    BadBody, // 400, the field named
    NoIdempotencyKey,
    BodyTooLarge,   // 413
    KeyReused,      // 422: the key with another body
    UnknownEncoder, // 404
    UnknownRoom,    // 404
    NoCard,         // 404: a blank card or none
    EncoderBusy,    // 409
    KeyInProgress,  // 409: the key's first request still runs
    NotWritten,     // 503: the card failed its write or its read-back
    EncoderSilent,  // 503: the encoder did not answer
    DeskDown,       // 503: the other desk did not answer
    DeskNotStarted, // 503: no desk has registered the encoder yet
    StoreDown,      // 503: the idempotency key could not be kept
    Stopping,       // 503
    // 422, not worth a retry: the card would open nothing or outlive its stay.
    CheckOutPast,
    CheckOutBeyondCard,
    CheckOutBeforeCheckIn,
    RoomCode,         // the room code is not the digits a card holds
    CheckOutsWaiting, // 409: too many check-outs wait for their turn
    // 400, the connection closed: Content-Length twice, or beside
    // Transfer-Encoding; where the request ends is not known.
    BadFraming,
    // 409, not worth a retry: a run that stopped while the encoder held
    // the key's card left whether it was written unknown.
    OutcomeUnknown,
    TokensUnreadable, // 503: the token file does not read
    CrossOrigin,      // 403: a login posted from another site's page
};

int HttpProblemStatus(HttpProblem problem);

// The application/problem+json body (RFC 9457): type, title, status and a
// detail a kiosk can show. `subject` is put into the detail (the field,
// the encoder, the room) where it has a place.
std::string HttpProblemBody(HttpProblem problem, HttpLanguage language,
                            const std::string& subject = {});

} // namespace keyvane
