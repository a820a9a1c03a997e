#pragma once

#include "records/RecordBackend.h"
#include "records/shared/PgConnection.h"

#include <string>
#include <vector>

namespace keyvane {

// The two tables in a PostgreSQL database shared by every desk. Missing
// tables are made on each connection (T_Room keyed on RoomNo, times as
// timestamps); existing ones are used as they are. Texts go in, and room
// keys are looked up, in their stored form (StoredText.h). Each room's look-ups
// and writes run one desk at a time under a lock of the room. Every write
// carries a token, recorded with it in T_RecordDelivery in the same
// transaction, so a write retried after a lost answer is not taken twice.
class PostgresRecordStore final : public RecordBackend {
  public:
    PostgresRecordStore(std::string connectionText, PgLimits limits, int interruptFd = -1);

    // (Re)connects and makes the missing tables.
    void Connect();
    void Close() { connection_.Close(); }
    bool IsOpen() const override { return connection_.IsOpen(); }

    // Each connects first when there is no connection.
    TDateTime GetLastCheckInTime(const std::string& RoomNo) override;
    RoomStart GetOrAddLastCheckInTime(const std::string& RoomNo,
                                      TDateTime LastCheckInTime) override;
    // A write without a token is given one. A first card's start is the
    // newest start of its room: it replaces whatever the room holds.
    WriteOutcome Apply(const RecordWrite& write) override;
    std::optional<IssueCardRecord> LatestIssueCardRecord(const std::string& CardNo,
                                                         const std::string& RoomCode) override;
    std::vector<IssueIntent> OpenIntents(const std::string& Desk) override;
    std::optional<IdempotentOutcome> ClaimIdempotencyKey(const std::string& key,
                                                         const IdempotentOutcome& claim,
                                                         TDateTime now, TDateTime notBefore,
                                                         const IdempotencyClaimant& by) override;
    void SettleIdempotencyKey(const std::string& key, const IdempotentOutcome& outcome) override;
    std::vector<ClaimedKey> ClaimedIdempotencyKeys(const std::string& Desk,
                                                   TDateTime notBefore) override;
    std::optional<IntentState> FindIntent(const std::string& Token) override;
    // Through keyvane_forget_guests, in one statement on this connection,
    // within its limits; `cancelFd` is not looked at (the connection's own
    // interruption is).
    std::int64_t ForgetGuests(TDateTime before, int cancelFd) override;
    // A write from an outbox, made some time ago: as Apply, except that a
    // room's start moves on only to a later one, and the outcome tells the
    // start that holds.
    WriteOutcome Deliver(const RecordWrite& write);

    // Forgets delivery tokens older than any outbox can hold back a write.
    void ForgetOldDeliveries();

    // A fresh token: 128 random bits in hexadecimal.
    static std::string NewToken();
    // The missing tables, made one desk at a time (MakeMissing); the names
    // of those made.
    static std::vector<std::string> MakeTables(PgConnection& connection);
    // T_HttpIdempotency, made with the first key kept.
    static std::vector<std::string> MakeIdempotencyTable(PgConnection& connection);
    // Takes the room's lock until the transaction ends.
    static void LockRoom(PgConnection& connection, const std::string& RoomNo);

  private:
    // The connection, made first when there is none.
    PgConnection& Connected();
    WriteOutcome Write(const RecordWrite& write, bool delivered);

    PgConnection connection_;
};

} // namespace keyvane
