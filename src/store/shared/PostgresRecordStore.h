#pragma once

#include "store/RecordBackend.h"
#include "store/shared/PgConnection.h"

#include <string>

namespace keyvane {

// The two tables in a PostgreSQL database shared by every desk. Missing
// tables are made on each connection (T_Room keyed on RoomNo, times as
// timestamps); existing ones are used as they are. Each room's look-ups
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
    // A write without a token is given one.
    WriteOutcome Apply(const RecordWrite& write) override;
    std::optional<IssueCardRecord> LatestIssueCardRecord(const std::string& CardNo,
                                                         const std::string& RoomCode) override;

    // Forgets delivery tokens older than any outbox can hold back a write.
    void ForgetOldDeliveries();

    // Advisory locks of this program: (LockClass, 0) while making the tables,
    // (LockClass, 1) while copying a Client.db, (LockClass, hashtext(RoomNo))
    // for a room. Two rooms with one hash only wait for each other.
    static constexpr const char* LockClass = "27510";

    // A fresh token: 128 random bits in hexadecimal.
    static std::string NewToken();
    // The missing tables, made one desk at a time.
    static void MakeTables(PgConnection& connection);
    // Takes the room's lock until the transaction ends.
    static void LockRoom(PgConnection& connection, const std::string& RoomNo);

  private:
    PgConnection& Ready();

    PgConnection connection_;
};

} // namespace keyvane
