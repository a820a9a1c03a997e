#pragma once

#include "common/DateTime.h"
#include "common/DeskMetrics.h"
#include "device/BaseDoorlock.h"
#include "device/OperationGate.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace keyvane {

class Clock;
class TDoorlockRecordManager;
class TLogFile;
class TSysOption;

// What the card paths work with. Start-up fills it once; the request
// handler, the test dialog and the FIAS link read it.
struct CardContext {
    TSysOption& SysOption;
    TBaseDoorlock* Doorlock; // null: every card operation fails without a call
    TDoorlockRecordManager& RecordManager;
    TLogFile& LogFile;
    const keyvane::Clock& Clock;
    OperationGate& Gate;
    DeskMetrics* Metrics = nullptr; // null: nothing is counted
};

// One card to write, its check-in and check-out as asked for: the time
// shifts are the card path's.
struct CardIssue {
    std::string RegisterId, RoomBuildingCode, RoomFloorCode, RoomNo, GuestName;
    TDateTime CheckInTime = 0, CheckOutTime = 0;
    bool IsCopy = false;
    // What asked for the card, and who, as its intent records it ("XML
    // IssueCard RequestID=9", "FIAS KR WS7 from 10.0.0.5", the test dialog).
    std::string Request;
    // Asked under the gate right before the encoder writes, when set: a
    // card ordered by the holder of the link is written only while this
    // desk still holds it.
    std::function<bool()> MayWrite;
    // The token its intent is stored under, when the caller names it (the
    // API's idempotency claim keeps it, to learn the card's fate after a
    // crash): the intent is then stored with or without SaveDoorlockRecord.
    std::string IntentToken;

    // The record store's room: building, floor and room joined.
    std::string RoomKey() const { return RoomBuildingCode + RoomFloorCode + RoomNo; }
};

enum class CardResult {
    Done,
    Failed,      // the device said no: no card, a card that failed its read-back
    NotAnswered, // the encoder did not answer (unplugged): nothing was done
    DeviceFault, // no device, or an error inside it: what it did is not known
    Refused,     // an issue not attempted: see IssueRefusal
};

// Why an issue was refused before anything was stored or written.
enum class IssueRefusal {
    None,
    RoomCode,        // the room code is not the digits a card holds
    CheckOutPast,    // the check-out, after the shifts, is not after now
    BeyondCard,      // a check-out before 2000 or after the last minute a card holds
    BeforeCheckIn,   // the check-out is before the check-in
    IntentNotStored, // the card's intent could not be stored
    LinkLost,        // MayWrite said no: the desk no longer holds the link that ordered it
};

// The encoder's card operations with the record-store steps that go with
// them, one path for every caller: the XML request handler, the test dialog
// and the FIAS link. Each runs with the gate held by its caller for the
// whole of it; `held` is that hold, so a caller cannot forget it. A request
// that a stopping server's closed gate let go without its turn (see
// OperationGate::HoldUnlessClosed) fails without reaching the encoder; an
// issue still takes its record-store steps.
class CardOperations {
  public:
    using Held = std::unique_lock<OperationGate>;

    // A request's issue moves the check-in DelayMinutes earlier and the
    // check-out DelayMinutes2 later, and an error inside the device fails
    // it with a log line; the test dialog takes the times as typed and lets
    // the error reach its box.
    struct IssueRules {
        bool ShiftTimes = true;
        bool CatchDeviceErrors = true;
    };

    explicit CardOperations(const CardContext& context) : context_(context) {}

    // The card start (by UseNativeDoorlockDb and the copy flag), the write,
    // the room's start and, with SaveDoorlockRecord, the issue record.
    // CardNo is 0 unless the card was written. A card for a room code that
    // is not the digits a card holds, or one that would be dead or outlive
    // its stay (a check-out, after the shifts, that is past, before the
    // check-in or beyond what a card holds), is Refused with a log line that
    // says why, before anything is stored or written; so is a card whose
    // intent cannot be stored. `refusal`, when given, says which.
    CardResult IssueCard(const Held& held, const CardIssue& issue, std::int64_t& CardNo,
                         IssueRules rules, IssueRefusal* refusal = nullptr);
    CardResult IssueCard(const Held& held, const CardIssue& issue, std::int64_t& CardNo) {
        return IssueCard(held, issue, CardNo, IssueRules{});
    }
    // Whether `roomNo` is a room code a card holds: 1 to 8 decimal digits.
    static bool IsCardRoomCode(std::string_view roomNo);
    CardResult ReadCard(const Held& held, std::int64_t& CardNo);
    // A guest card with the stay it holds; Failed for no card, a blank one,
    // or a card that holds no stay.
    CardResult ReadGuestCard(const Held& held, std::int64_t& CardNo, GuestCard& card);
    CardResult EraseCard(const Held& held);
    // The room's stay ends: its stored start is cleared, so that a later
    // copy card starts a stay of its own instead of copying the ended one.
    void EndStay(const Held& held, const std::string& roomKey);

    // The card start a request's new card gets now: DelayMinutes before now.
    TDateTime StartFromNow() const;

  private:
    void CheckHeld(const Held& held) const;
    // `call` on the device, when there is one and the request got the turn
    // (one let go by a closed gate did not, which is logged).
    CardResult UseDevice(const Held& held, EncoderCallKind kind, bool catchErrors,
                         const std::function<bool(TBaseDoorlock&)>& call);

    const CardContext& context_;
};

} // namespace keyvane
