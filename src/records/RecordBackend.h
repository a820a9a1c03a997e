#pragma once

#include "common/DateTime.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace keyvane {

// A failure of a record store, with the store's own text. Transient: the
// same write may well succeed later, for the store could not be asked, did
// not answer, or takes no writes for now (connection refused or lost, no
// answer in time, server shutting down or short of resources, database
// read-only, two transactions ran into each other); otherwise the store
// refused what it was given and will refuse it again.
class RecordStoreError : public std::runtime_error {
  public:
    RecordStoreError(const std::string& text, bool transient, std::string record = {})
        : std::runtime_error(text), transient_(transient), record_(std::move(record)) {}
    bool Transient() const { return transient_; }
    // The write that was refused, as RecordWriteText gives it; empty when
    // the failure was not a write's.
    const std::string& Record() const { return record_; }

  private:
    bool transient_;
    std::string record_;
};

// One write to T_Room or T_IssueCardRecord, as the store runs it and as the
// outbox keeps it until the store takes it.
struct RecordWrite {
    enum class Kind {
        SetLastCheckInTime, // update the room's rows, or add the room
        AddRoom,            // add a row for the room
        GetOrAddRoom,       // add the room only when it has no row
        AddIssueCardRecord,
        // Clear the room's time: its stay has ended. LastCheckInTime holds
        // when, on the card starts' scale; a start no later than that,
        // should it arrive afterwards, belongs to the ended stay.
        EndStay,
        // A card about to be written, stored before the encoder is asked
        // (Token names it; Note is the request), and its close after the
        // read-back (CardNo, Note the outcome). OpratingTime is when.
        OpenIntent,
        CloseIntent,
    };

    Kind What = Kind::AddIssueCardRecord;
    // Names the write across retries, so that a store that already has it
    // does not take it twice. Empty where the store does not need one.
    std::string Token;
    std::string RoomNo;
    TDateTime LastCheckInTime = 0;
    // AddIssueCardRecord only.
    std::string RegisterId;
    std::string CardNo;
    std::int32_t CardType = 0;
    TDateTime CheckInTime = 0;
    TDateTime CheckOutTime = 0;
    bool IsCopy = false;
    std::string GuestName;
    TDateTime OpratingTime = 0;
    // Intents only: the desk that writes the card, and the request or outcome.
    std::string Desk;
    std::string Note;

    static RecordWrite Room(Kind what, const std::string& RoomNo, TDateTime LastCheckInTime);
    bool IsIntentWrite() const { return What == Kind::OpenIntent || What == Kind::CloseIntent; }
    bool IsRoomWrite() const { return What != Kind::AddIssueCardRecord && !IsIntentWrite(); }
};

// A card that a desk was about to write, as its open intent holds it.
struct IssueIntent {
    std::string Token, RegisterId, RoomNo, Desk, Request;
    TDateTime CheckInTime = 0, CheckOutTime = 0, OpenedAt = 0;
};

// What an issue record says of the card it was written for.
struct IssueCardRecord {
    std::string RegisterId, CardNo, RoomNo, GuestName;
    TDateTime CheckOutTime = 0;
};

// The start that holds for a room after a look-up-or-add.
struct RoomStart {
    TDateTime Start = 0;
    bool Added = false; // this call added the room's row
};

struct WriteOutcome {
    bool RoomAdded = false; // a row was added to T_Room
    bool Duplicate = false; // the store had this write already; nothing was done
    bool Queued = false;    // kept for later delivery; nothing was written yet
    // GetOrAddRoom, and a delivered SetLastCheckInTime: the start that holds
    // (0: not known).
    TDateTime RoomStart = 0;
};

// The HTTP API's idempotency keys: the first outcome of a request, kept
// under the key its client sent, so that a retry gets it again.
struct IdempotentOutcome {
    std::string BodyHash; // of the request that came first
    int Status = 0;       // 0: that request is still running
    // Its body; while it runs, what it answers once its card is written,
    // but for the card's number.
    std::string Answer;
};

// Who claimed a key: the desk that runs the request (as its intents name
// it), and the token of the issue intent its card is written under there;
// empty when no intent of that desk tells (another desk's encoder).
struct IdempotencyClaimant {
    std::string Desk, IntentToken;
};

// A key claimed that was never settled.
struct ClaimedKey {
    std::string Key;
    IdempotentOutcome Claim;
    std::string IntentToken;
};

// What an issue intent says of its card.
struct IntentState {
    bool Closed = false;
    std::string Outcome, CardNo; // as CloseIntent left them
};

// One store of the two tables. Operations throw std::exception with the
// store's own text (RecordStoreError where the store tells reachability).
class RecordBackend {
  public:
    virtual ~RecordBackend() = default;

    virtual bool IsOpen() const = 0;
    // The room's stored time; 0 when there is none.
    virtual TDateTime GetLastCheckInTime(const std::string& RoomNo) = 0;
    // The room's stored time; when it has none, `LastCheckInTime` is stored
    // and holds. One step: no other writer gets between look-up and add.
    virtual RoomStart GetOrAddLastCheckInTime(const std::string& RoomNo,
                                              TDateTime LastCheckInTime) = 0;
    virtual WriteOutcome Apply(const RecordWrite& write) = 0;
    // The latest issue record of card `CardNo` for a room whose key ends
    // with `RoomCode` (any room when it is empty).
    virtual std::optional<IssueCardRecord> LatestIssueCardRecord(const std::string& CardNo,
                                                                 const std::string& RoomCode) = 0;
    // The desk's intents that were opened and never closed, oldest first.
    virtual std::vector<IssueIntent> OpenIntents(const std::string& Desk) = 0;

    // Idempotency keys. The outcome kept under `key` since `notBefore`; when
    // there is none, `claim` is kept under it in the same step (so that two
    // desks never both run a request) and nothing is given back.
    virtual std::optional<IdempotentOutcome> ClaimIdempotencyKey(const std::string& key,
                                                                 const IdempotentOutcome& claim,
                                                                 TDateTime now, TDateTime notBefore,
                                                                 const IdempotencyClaimant& by);
    // The claimed key's outcome; Status 0 lets the key go again.
    virtual void SettleIdempotencyKey(const std::string& key, const IdempotentOutcome& outcome);
    // The keys that `Desk` claimed since `notBefore` and never settled.
    virtual std::vector<ClaimedKey> ClaimedIdempotencyKeys(const std::string& Desk,
                                                           TDateTime notBefore);
    // The intent stored under `Token`, opened or closed; nothing when none is.
    virtual std::optional<IntentState> FindIntent(const std::string& Token);

    // Retention: the issue records of stays over before `before` (issued
    // and checked out before it) lose the guest's name, and keep the rest,
    // card and room included; so do such records still waiting in an
    // outbox. Runs on a connection of its own, beside the operations, in
    // steps that keep a card's write from waiting long; a readable
    // `cancelFd` ends it early (what is done stays done). The number of
    // records changed in the store (the outbox's not counted).
    virtual std::int64_t ForgetGuests(TDateTime before, int cancelFd) = 0;

    // Writes waiting in the desk's outbox for the store to take them; a
    // store that writes at once has none. Safe beside the operations.
    virtual std::int64_t OutboxDepth() { return 0; }
};

// The intent that an OpenIntent write stores.
IssueIntent IntentOf(const RecordWrite& write);

// A store's text on one line, as the log takes it.
std::string OneLine(const std::string& text);

} // namespace keyvane
