#pragma once

#include "records/RecordBackend.h"

#include <memory>
#include <string>

namespace keyvane {

class SqliteDatabase;
class TLogFile;

// The two tables in a local SQLite file (Client.db). The file and missing
// tables are created; an installation's own tables are used as they are.
class SqliteRecordStore final : public RecordBackend {
  public:
    // A failure to open is logged once; each operation then fails with it.
    SqliteRecordStore(TLogFile& log, std::string databasePath);
    ~SqliteRecordStore() override;

    bool IsOpen() const override { return db_ != nullptr; }
    TDateTime GetLastCheckInTime(const std::string& RoomNo) override;
    RoomStart GetOrAddLastCheckInTime(const std::string& RoomNo,
                                      TDateTime LastCheckInTime) override;
    // Takes no token: a local commit either happened or did not.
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
    std::int64_t ForgetGuests(TDateTime before, int cancelFd) override;

    const std::string DatabasePath;

  private:
    void Open();
    // The open database, opened afresh when its file was moved away; throws
    // the reason when there is none.
    SqliteDatabase& Database();

    TLogFile& log_;
    std::unique_ptr<SqliteDatabase> db_;
    std::string openError_;
};

} // namespace keyvane
