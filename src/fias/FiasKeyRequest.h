#pragma once

#include "common/DateTime.h"
#include "fias/FiasAnswer.h"
#include "fias/FiasOptions.h"
#include "fias/FiasRecord.h"
#include "desk/EncoderDirectory.h"
#include "desk/RoomMap.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace keyvane {

enum class FiasKeyType { New, Duplicate };

// KR: a card to write. The times are the PMS's own; the card start and the
// time shifts are the issue path's business, as for every other issue.
struct FiasIssueRequest {
    FiasAnswerTo To;
    EncoderRoute Encoder;
    std::string RoomNumber; // RN as the PMS sent it
    LockRoom Room;
    FiasKeyType KeyType = FiasKeyType::New;
    TDateTime CheckIn = 0;  // GA at the request's time of day, or now
    TDateTime CheckOut = 0; // GD at DT, or at DepartureTime
    std::string RegisterId; // G#
    std::string GuestName;  // GN
    // Carried along untouched; this lock has no use for them.
    std::optional<std::string> KeyOptions, Track1, Track2, Track3;
};

// KD: the stay in the room ends.
struct FiasDeleteRequest {
    FiasAnswerTo To;
    EncoderRoute Encoder;
    std::string RoomNumber;
    LockRoom Room;
    std::string RegisterId;
};

// KZ: read the card on the encoder.
struct FiasReadRequest {
    FiasAnswerTo To;
    EncoderRoute Encoder;
};

// A key record answered without touching anything.
struct FiasRefusal {
    FiasAnswerTo To;
    FiasOutcome Outcome;
};

using FiasKeyRequest =
    std::variant<FiasIssueRequest, FiasDeleteRequest, FiasReadRequest, FiasRefusal>;

// What reading a key record needs besides the record. `Now` is the local
// wall-clock time the request arrived.
struct FiasKeyContext {
    const FiasOptions& Options;
    const EncoderDirectory& Encoders;
    const RoomMap& Rooms;
    TDateTime Now = 0;
};

// A KR, KD, KZ or KM record as a request, or the refusal that answers it.
FiasKeyRequest ReadFiasKeyRecord(const FiasRecord& record, const FiasKeyContext& context);

// A key record that did not convert from the code page or is malformed:
// refused with UR, repeating what could be read of KC, WS and G#, its
// clear text saying which of the two it was.
FiasRefusal RefuseUnreadableKeyRecord(const FiasRecord& partial, FiasRecordFault fault);

// The record types this side uses, each with the fields it uses, as the
// link's LR records announce them.
struct FiasRecordUse {
    const char* Type;
    const char* Fields; // field IDs run together
};
const std::vector<FiasRecordUse>& FiasRecordsUsed();

// Whether the link hands records of this type on as key records.
bool IsFiasKeyRecordType(std::string_view type);

} // namespace keyvane
