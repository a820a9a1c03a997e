#pragma once

#include "common/DateTime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace keyvane {

// The room of a request: the PMS's room number, mapped as the FIAS link
// maps it, or the lock's codes themselves.
struct HttpRoomCodes {
    std::string Building, Floor, Room;
};
using HttpRoom = std::variant<std::string, HttpRoomCodes>;

// The body of POST /v1/keys as read; the times local, as the PMS sent them.
struct HttpKeyBody {
    std::int32_t Encoder = 0;
    HttpRoom Room;
    std::optional<TDateTime> CheckIn; // nullopt: now
    TDateTime CheckOut = 0;
    bool Copy = false;
    std::string Guest, RegisterId;
};

// A body or field that does not read: the field's name ("" for the body
// as a whole) and why, for the problem's detail.
struct HttpFieldError {
    std::string Field;
    std::string Why;
};

// The JSON body of POST /v1/keys. Unknown fields, a missing or mistyped
// one, a time that is not "YYYY-MM-DDTHH:MM:SS" or outside the years a
// card holds (2000 to 2099) are refused, naming the field.
std::variant<HttpKeyBody, HttpFieldError> ReadHttpKeyBody(std::string_view body);

// "YYYY-MM-DDTHH:MM:SS" (seconds may be left out) in the card's years.
std::optional<TDateTime> ReadHttpTime(std::string_view text);
std::string HttpTimeText(TDateTime t);

} // namespace keyvane
