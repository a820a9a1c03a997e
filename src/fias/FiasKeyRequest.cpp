/*
 * Turns a parsed KR, KD, KZ or KM record into a typed request for the card side, or into the
 * refusal that answers it. Each reader checks required fields first, then the encoder named by KC,
 * then the room and dates. It returns the first refusal it meets, so the clerk hears one reason.
 * Every request and refusal carries an AnswerTo copy of what the answer must repeat. The file also
 * lists the record types and fields this side announces.
 */
#include "fias/FiasKeyRequest.h"

#include "common/TextConvert.h"

#include <charconv>
#include <initializer_list>

namespace keyvane {
namespace {

// G# stays nullopt when absent, while KC and WS come through Value; HadTrack2 tells the answer
// whether the request brought its own $2.
FiasAnswerTo AnswerTo(const FiasRecord& record) {
    FiasAnswerTo to;
    to.Type = record.Type();
    to.Kc = record.Value("KC");
    to.Ws = record.Value("WS");
    to.RegisterId = record.Get("G#");
    to.HadTrack2 = record.Has("$2");
    return to;
}

// A refusal never carries a card number or card content.
FiasRefusal Refuse(const FiasRecord& record, FiasSituation situation, std::string detail = {}) {
    return {AnswerTo(record), FiasOutcome{situation, std::move(detail), std::nullopt, {}}};
}

// The first of `ids` that is absent or blank.
std::optional<std::string> Missing(const FiasRecord& record,
                                   std::initializer_list<const char*> ids) {
    // Fields are checked in list order, so the field named is the first one missing; for example,
    // KC is reported before RN.
    for (const char* id : ids)
        if (Trim(record.Value(id)).empty())
            return id;
    return std::nullopt;
}

// Reads two decimal digits at `from`, leaving value 0 when they do not read. It succeeds only when
// both digits exist.
bool ReadDigits(std::string_view text, std::size_t from, int& value) {
    const auto digits = ReadDecimal(text.substr(from, 2));
    value = digits ? static_cast<int>(*digits) : 0;
    return digits && text.size() >= from + 2;
}

// YYMMDD: the card holds the years 2000 to 2099, which is all YY can say.
std::optional<DateTimeParts> ReadDate(std::string_view text) {
    DateTimeParts parts;
    if (text.size() != 6 || !ReadDigits(text, 0, parts.Year) || !ReadDigits(text, 2, parts.Month) ||
        !ReadDigits(text, 4, parts.Day))
        return std::nullopt;
    // YY 25 becomes 2025. With the time set to midnight, TryEncodeDateTime then decides whether
    // the date is accepted.
    parts.Year += 2000;
    parts.Hour = parts.Minute = parts.Second = 0;
    if (!TryEncodeDateTime(parts))
        return std::nullopt;
    return parts;
}

// HHMMSS.
std::optional<DateTimeParts> ReadTime(std::string_view text) {
    // A fixed date is used, so TryEncodeDateTime checks only the hour, minute and second.
    DateTimeParts parts{2000, 1, 1};
    if (text.size() != 6 || !ReadDigits(text, 0, parts.Hour) ||
        !ReadDigits(text, 2, parts.Minute) || !ReadDigits(text, 4, parts.Second) ||
        !TryEncodeDateTime(parts))
        return std::nullopt;
    return parts;
}

std::optional<FiasRefusal> FindEncoder(const FiasRecord& record, const FiasKeyContext& context,
                                       EncoderRoute& encoder) {
    encoder = context.Encoders.Find(Trim(record.Value("KC")));
    // At a cold start the desk of the encoder may come yet: worth a retry.
    if (encoder.NotRegistered)
        return Refuse(record, FiasSituation::DeskNotStarted);
    // This comes after the NotRegistered check, so an encoder whose desk has not registered gets
    // RY rather than NG.
    if (encoder.At == EncoderRoute::Where::Unknown)
        return Refuse(record, FiasSituation::UnknownEncoder);
    return std::nullopt;
}

template <class Request>
std::optional<FiasRefusal> FindEncoderAndRoom(const FiasRecord& record,
                                              const FiasKeyContext& context, Request& request) {
    if (auto refusal = FindEncoder(record, context, request.Encoder))
        return refusal;
    // RN is kept and looked up exactly as sent; only the room number shown in the answer is
    // trimmed, by the key service.
    request.RoomNumber = record.Value("RN");
    const auto room = context.Rooms.Find(request.RoomNumber);
    if (!room)
        return Refuse(record, FiasSituation::InvalidRoom);
    request.Room = *room;
    return std::nullopt;
}

// A field that may be left out or empty; nullopt when it is.
std::optional<std::string> Given(const FiasRecord& record, const char* id) {
    // A blank value counts as absent; a non-blank one is returned untrimmed.
    auto value = record.Get(id);
    if (value && Trim(*value).empty())
        return std::nullopt;
    return value;
}

FiasKeyRequest ReadIssue(const FiasRecord& record, const FiasKeyContext& context) {
    if (auto id = Missing(record, {"KC", "WS", "RN", "KT", "GD"}))
        return Refuse(record, FiasSituation::MissingField, *id);
    FiasIssueRequest request;
    const std::string type = record.Value("KT");
    // KT is compared exactly, so lower case or padded values end in UnknownKeyType, with the value
    // as detail.
    if (type == "N")
        request.KeyType = FiasKeyType::New;
    else if (type == "D")
        request.KeyType = FiasKeyType::Duplicate;
    else if (type == "O")
        return Refuse(record, FiasSituation::OneShotKey);
    else
        return Refuse(record, FiasSituation::UnknownKeyType, type);
    // The PMS sends one KR per card and waits for each answer; "01" is one too.
    if (auto count = Given(record, "K#")) {
        const std::string_view digits = Trim(*count);
        int value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // Any trailing byte, or a value other than 1, refuses: "1" and "01" pass, while "2" and "1
        // card" do not.
        if (error != std::errc() || end != digits.data() + digits.size() || value != 1)
            return Refuse(record, FiasSituation::OneKeyOnly);
    }

    if (auto refusal = FindEncoderAndRoom(record, context, request))
        return *refusal;

    auto departure = ReadDate(record.Value("GD"));
    if (!departure)
        return Refuse(record, FiasSituation::BadDate, "GD");
    // DT overrides the configured departure time; the seconds stay 0 from ReadDate.
    FiasTimeOfDay at = context.Options.DepartureTime;
    if (auto dt = Given(record, "DT")) {
        const auto time = ReadFiasTimeOfDay(*dt);
        if (!time)
            return Refuse(record, FiasSituation::BadDate, "DT");
        at = *time;
    }
    departure->Hour = at.Hour;
    departure->Minute = at.Minute;
    request.CheckOut = EncodeDateTime(*departure);

    // Without TI, the time of day of Now is used; the result matters only when GA is given.
    DateTimeParts timeOfDay = DecodeDateTime(context.Now);
    if (auto ti = Given(record, "TI")) {
        const auto time = ReadTime(*ti);
        if (!time)
            return Refuse(record, FiasSituation::BadDate, "TI");
        timeOfDay = *time;
    }
    // Without GA, check-in is the moment the request arrived; with GA 250101 and TI 143000 it
    // becomes 2025-01-01 14:30:00.
    request.CheckIn = context.Now;
    if (auto ga = Given(record, "GA")) {
        auto arrival = ReadDate(*ga);
        if (!arrival)
            return Refuse(record, FiasSituation::BadDate, "GA");
        arrival->Hour = timeOfDay.Hour;
        arrival->Minute = timeOfDay.Minute;
        arrival->Second = timeOfDay.Second;
        request.CheckIn = EncodeDateTime(*arrival);
    }
    // Equal times are refused too, so an accepted issue has its check-out after its check-in.
    if (request.CheckOut <= request.CheckIn)
        return Refuse(record, FiasSituation::DepartureFirst);

    request.To = AnswerTo(record);
    request.RegisterId = record.Value("G#");
    request.GuestName = record.Value("GN");
    // Get keeps an absent KO or track apart from a present one.
    request.KeyOptions = record.Get("KO");
    request.Track1 = record.Get("$1");
    request.Track2 = record.Get("$2");
    request.Track3 = record.Get("$3");
    return request;
}

FiasKeyRequest ReadDelete(const FiasRecord& record, const FiasKeyContext& context) {
    if (auto id = Missing(record, {"KC", "WS", "RN"}))
        return Refuse(record, FiasSituation::MissingField, *id);
    FiasDeleteRequest request;
    // KD needs a known encoder and an existing room, although the stay is later ended by room
    // alone.
    if (auto refusal = FindEncoderAndRoom(record, context, request))
        return *refusal;
    request.To = AnswerTo(record);
    request.RegisterId = record.Value("G#");
    return request;
}

FiasKeyRequest ReadRead(const FiasRecord& record, const FiasKeyContext& context) {
    if (auto id = Missing(record, {"KC", "WS"}))
        return Refuse(record, FiasSituation::MissingField, *id);
    FiasReadRequest request;
    // A read names no room, so only the encoder is checked.
    if (auto refusal = FindEncoder(record, context, request.Encoder))
        return *refusal;
    request.To = AnswerTo(record);
    return request;
}

} // namespace

FiasKeyRequest ReadFiasKeyRecord(const FiasRecord& record, const FiasKeyContext& context) {
    const std::string& type = record.Type();
    if (type == "KR")
        return ReadIssue(record, context);
    if (type == "KD")
        return ReadDelete(record, context);
    if (type == "KZ")
        return ReadRead(record, context);
    // KM is recognised but always refused; any other type is Malformed.
    if (type == "KM")
        return Refuse(record, FiasSituation::OnlineKeyChange);
    return Refuse(record, FiasSituation::Malformed);
}

FiasRefusal RefuseUnreadableKeyRecord(const FiasRecord& partial, FiasRecordFault fault) {
    // NotInCodePage gives Unreadable; every other fault gives Malformed.
    return Refuse(partial, fault == FiasRecordFault::NotInCodePage ? FiasSituation::Unreadable
                                                                   : FiasSituation::Malformed);
}

const std::vector<FiasRecordUse>& FiasRecordsUsed() {
    // K# is left out, as the protocol advises: the PMS then sends one KR per card.
    static const std::vector<FiasRecordUse> used = {
        {"KR", "KCWSRNKTGAGDDTG#GNDATI"}, {"KD", "KCWSRNG#"}, {"KA", "ASCTKCWSG#$2"},
        {"KZ", "ASCTKCWSRNGDDTG#GN"},     {"KM", "KCWSRNG#"},
    };
    // The list is built once, on the first call, and the same vector is returned after that.
    return used;
}

bool IsFiasKeyRecordType(std::string_view type) {
    // KA, which this side builds as its answer, is not among them.
    return type == "KR" || type == "KD" || type == "KZ" || type == "KM";
}

} // namespace keyvane
