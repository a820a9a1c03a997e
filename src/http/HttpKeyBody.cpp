/*
 * Reads the JSON body of a key request into an HttpKeyBody, or into the first HttpFieldError
 * found, which names the field at fault. Parse runs the JSON parser with a callback that records,
 * for each open object, the names it has seen. A name given twice is therefore caught before any
 * field is read. ReadHttpKeyBody then checks each field by its type, range and length, and
 * afterwards requires encoder, room and checkOut. ReadHttpTime reads the fixed-width times through
 * Digits, and HttpTimeText writes them back in the 19-character form that ReadHttpTime reads
 * again.
 */
#include "http/HttpKeyBody.h"

#include "common/Utf8.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <set>
#include <vector>

namespace keyvane {
namespace {

using nlohmann::json;

// What a card field takes, with room to spare; the card path refuses more.
// In characters, as the document's maxLength counts them.
constexpr std::size_t MaxText = 200;

// Reads exactly `count` decimal digits starting at `at`. It fails on any non-digit or when the
// text ends early, so "20x4" or a cut-off "202" is refused; "2024" gives 2024.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Length is counted in characters, not bytes, so 200 two-byte characters still pass. An empty
// string passes here; callers that need text refuse it themselves.
std::optional<std::string> Text(const json& value) {
    if (!value.is_string())
        return std::nullopt;
    std::string text = value.get<std::string>();
    // The parser took only valid UTF-8.
    if (Utf8Length(text) > MaxText)
        return std::nullopt;
    return text;
}

// The body parsed, and the first field an object of it names twice
// ("room.floor"; empty: none). A field twice is refused rather than read as
// the last of them, which another reader of the same body may not do.
struct Parsed {
    json Doc;
    std::string Twice;
};

// One Level is kept per open object, with the names seen in it and the last of them. The chain of
// Last values gives the dotted path of a repeated name.
Parsed Parse(std::string_view body) {
    struct Level {
        std::set<std::string> Seen;
        std::string Last;
    };
    std::vector<Level> levels;
    std::string twice;
    const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            levels.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!levels.empty())
                levels.pop_back();
        } else if (event == json::parse_event_t::key && !levels.empty()) {
            const std::string name = parsed.get<std::string>();
            // Only the first repeat is kept. For {"room":{"floor":"1","floor":"2"}} the outer Last
            // is "room", so twice becomes "room.floor".
            if (!levels.back().Seen.insert(name).second && twice.empty()) {
                for (std::size_t i = 0; i + 1 < levels.size(); ++i)
                    twice += levels[i].Last + ".";
                twice += name;
            }
            levels.back().Last = name;
        }
        return true;
    };
    // With exceptions off, a malformed body yields a discarded value instead of throwing. The
    // callback returns true, so every value is kept.
    json doc = json::parse(body, watch, false);
    return {std::move(doc), std::move(twice)};
}

} // namespace

// Only the 16-character form (no seconds) or the 19-character form is taken. Checking the size
// first keeps every fixed index below within the text.
std::optional<TDateTime> ReadHttpTime(std::string_view text) {
    if (text.size() != 16 && text.size() != 19)
        return std::nullopt;
    DateTimeParts parts{};
    int second = 0;
    if (!Digits(text, 0, 4, parts.Year) || text[4] != '-' || !Digits(text, 5, 2, parts.Month) ||
        text[7] != '-' || !Digits(text, 8, 2, parts.Day) || text[10] != 'T' ||
        !Digits(text, 11, 2, parts.Hour) || text[13] != ':' || !Digits(text, 14, 2, parts.Minute))
        return std::nullopt;
    if (text.size() == 19 && (text[16] != ':' || !Digits(text, 17, 2, second)))
        return std::nullopt;
    parts.Second = second;
    // The years are limited to those a card holds. The rest of the check is left to
    // TryEncodeDateTime, whose result is passed on as it is.
    if (parts.Year < 2000 || parts.Year > 2099)
        return std::nullopt;
    return TryEncodeDateTime(parts);
}

// Seconds are always written, so the text reads back through ReadHttpTime's 19-character form.
std::string HttpTimeText(TDateTime t) {
    return FormatDateTime("yyyy-mm-dd", t) + "T" + FormatDateTime("hh:nn:ss", t);
}

std::variant<HttpKeyBody, HttpFieldError> ReadHttpKeyBody(std::string_view body) {
    const Parsed parsed = Parse(body);
    const json& doc = parsed.Doc;
    // The order of the checks matters: a body that does not parse, then a repeated name, then a
    // body that is not an object.
    if (doc.is_discarded())
        return HttpFieldError{"", "the body is not JSON"};
    if (!parsed.Twice.empty())
        return HttpFieldError{parsed.Twice, "given twice"};
    if (!doc.is_object())
        return HttpFieldError{"", "the body is not a JSON object"};

    HttpKeyBody request;
    bool haveEncoder = false, haveRoom = false, haveCheckOut = false;
    // The first bad field ends the read. Fields come in the order the json object keeps them,
    // which is sorted by name in nlohmann::json, so that order decides which error is reported.
    for (const auto& [name, value] : doc.items()) {
        if (name == "encoder") {
            // Only whole numbers from 1 to the int32 maximum are taken, so 0, a negative number or
            // 2.5 is refused.
            if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
                value.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())
                return HttpFieldError{name, "a positive whole number"};
            request.Encoder = static_cast<std::int32_t>(value.get<std::int64_t>());
            haveEncoder = true;
        } else if (name == "room") {
            // A room is either a string, mapped as the FIAS link maps it, or an object of lock
            // codes.
            if (value.is_string()) {
                const auto text = Text(value);
                if (!text || text->empty())
                    return HttpFieldError{name, "a room number of 1 to 200 characters"};
                request.Room = *text;
            } else if (value.is_object()) {
                HttpRoomCodes codes;
                for (const auto& [part, code] : value.items()) {
                    const auto text = Text(code);
                    std::string* into = part == "building" ? &codes.Building
                                        : part == "floor"  ? &codes.Floor
                                        : part == "room"   ? &codes.Room
                                                           : nullptr;
                    // An unknown part is reported before its value is checked.
                    if (!into)
                        return HttpFieldError{"room." + part, "not a field of a room"};
                    if (!text || text->empty())
                        return HttpFieldError{"room." + part, "a text of 1 to 200 characters"};
                    *into = *text;
                }
                // After the loop all three parts are required, so an object that omits "floor" is
                // refused as room.floor missing.
                for (const auto& [part, code] :
                     {std::pair{"building", &codes.Building}, std::pair{"floor", &codes.Floor},
                      std::pair{"room", &codes.Room}})
                    if (code->empty())
                        return HttpFieldError{std::string("room.") + part, "missing"};
                request.Room = codes;
            } else {
                return HttpFieldError{name, "a room number, or building, floor and room"};
            }
            haveRoom = true;
        } else if (name == "checkIn" || name == "checkOut") {
            // A value that is not a string is refused like a badly formed time.
            const auto t =
                value.is_string() ? ReadHttpTime(value.get<std::string>()) : std::nullopt;
            if (!t)
                return HttpFieldError{name, "a time YYYY-MM-DDTHH:MM:SS from 2000 to 2099"};
            if (name == "checkIn") {
                request.CheckIn = *t;
            } else {
                request.CheckOut = *t;
                haveCheckOut = true;
            }
        } else if (name == "copy") {
            if (!value.is_boolean())
                return HttpFieldError{name, "true or false"};
            request.Copy = value.get<bool>();
        } else if (name == "guest" || name == "registerId") {
            const auto text = Text(value);
            if (!text)
                return HttpFieldError{name, "a text of at most 200 characters"};
            (name == "guest" ? request.Guest : request.RegisterId) = *text;
        } else {
            return HttpFieldError{name, "not a field of this request"};
        }
    }
    // Missing fields are checked only after the loop, so a wrong field is reported before a
    // missing one.
    if (!haveEncoder)
        return HttpFieldError{"encoder", "missing"};
    if (!haveRoom)
        return HttpFieldError{"room", "missing"};
    if (!haveCheckOut)
        return HttpFieldError{"checkOut", "missing"};
    // A checkOut equal to checkIn is refused too. With no checkIn given, no order is checked here.
    if (request.CheckIn && request.CheckOut <= *request.CheckIn)
        return HttpFieldError{"checkOut", "not after the check-in"};
    return request;
}

} // namespace keyvane
