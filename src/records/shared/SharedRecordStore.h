#pragma once

#include "records/RecordBackend.h"
#include "records/shared/PgConnection.h"
#include "records/shared/RecordOutbox.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace keyvane {

class PostgresRecordStore;
class TLogFile;
class WakeEvent;

// The PostgreSQL store shared by every front desk, as one desk sees it.
//
// Words used here:
// - online: the store answers, and each operation goes to it at once;
// - offline: it did not answer (or answered too late), so every write is
//   queued in the desk's outbox file (Outbox.db) and copy cards take their
//   start from the room-start copy;
// - room-start copy: this desk's own copy of each room start it has read or
//   written, kept in the outbox file for the offline time;
// - delivery thread: the background thread that, offline, reconnects,
//   delivers the outbox in order, each write once, and only then goes
//   online again; online, it writes the room-start copy off the card's way.
//
// Going offline logs the failure's text. No operation waits on the network
// for longer than the operations' limits, and none while offline.
class SharedRecordStore final : public RecordBackend {
  public:
    struct Limits {
        // The connection that the card operations use.
        PgLimits Operations{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)};
        // The delivery thread's own connection.
        PgLimits Delivery{std::chrono::milliseconds(5000), std::chrono::milliseconds(10000)};
        // Between delivery attempts, doubled from the first to the last.
        std::chrono::milliseconds FirstRetry{250};
        std::chrono::milliseconds LastRetry{5000};
    };

    // A connection text that names a password, or that libpq cannot read,
    // is refused: std::invalid_argument with the reason, the text masked.
    SharedRecordStore(TLogFile& log, const std::string& connectionText,
                      const std::string& outboxPath, Limits limits);
    ~SharedRecordStore() override;

    // Online.
    bool IsOpen() const override;
    TDateTime GetLastCheckInTime(const std::string& RoomNo) override;
    RoomStart GetOrAddLastCheckInTime(const std::string& RoomNo,
                                      TDateTime LastCheckInTime) override;
    WriteOutcome Apply(const RecordWrite& write) override;
    // Nothing while the store is away: the records are there only.
    std::optional<IssueCardRecord> LatestIssueCardRecord(const std::string& CardNo,
                                                         const std::string& RoomCode) override;
    std::vector<IssueIntent> OpenIntents(const std::string& Desk) override;
    // Online only: offline the other desks' keys cannot be seen.
    std::optional<IdempotentOutcome> ClaimIdempotencyKey(const std::string& key,
                                                         const IdempotentOutcome& claim,
                                                         TDateTime now, TDateTime notBefore,
                                                         const IdempotencyClaimant& by) override;
    void SettleIdempotencyKey(const std::string& key, const IdempotentOutcome& outcome) override;
    // Only while the store answers, as the claims.
    std::vector<ClaimedKey> ClaimedIdempotencyKeys(const std::string& Desk,
                                                   TDateTime notBefore) override;
    // The store's, unless the outbox holds its open or its close still.
    std::optional<IntentState> FindIntent(const std::string& Token) override;
    std::int64_t OutboxDepth() override { return outbox_.Size(); }
    // Offline too, in the outbox; the store's part then fails with its text.
    std::int64_t ForgetGuests(TDateTime before, int cancelFd) override;

    // The connection text with its password masked.
    const std::string MaskedText;

  private:
    // `online` while online; else, and when `online` fails in a way that
    // passes, `offline` with mutex_ held. A failure that does not pass is
    // thrown with `write`, the write that `online` makes, if any.
    template <class Result>
    Result OnlineOrOffline(const RecordWrite* write, const std::function<Result()>& online,
                           const std::function<Result()>& offline);
    // These four with mutex_ held, offline.
    TDateTime GetOffline(const std::string& RoomNo);
    RoomStart GetOrAddOffline(const std::string& RoomNo, TDateTime LastCheckInTime);
    WriteOutcome QueueInOutbox(const RecordWrite& write);
    void GoOfflineLocked(const RecordStoreError& error);

    // The room-start copy.
    // The start that a room write leaves, if any.
    static std::optional<TDateTime> RoomStartAfter(const RecordWrite& write,
                                                   const WriteOutcome& outcome);
    void CopyRoomStart(const std::string& RoomNo, TDateTime LastCheckInTime);
    void CopyRoomStartLocked(const std::string& RoomNo, TDateTime LastCheckInTime);
    std::optional<TDateTime> CopiedRoomStart(const std::string& RoomNo); // mutex_ held
    void SaveRoomCopies(const std::map<std::string, TDateTime>& copies);

    void DeliveryLoop();
    // Delivers the whole outbox and goes online; false when the store stopped
    // answering again or the delivery thread is stopping.
    bool DeliverOutbox();
    void ForgetOldDeliveries();

    TLogFile& log_;
    const Limits limits_;
    RecordOutbox outbox_;
    const std::string connectionText_;
    std::unique_ptr<WakeEvent> interrupt_;            // ends every network wait at shutdown
    std::unique_ptr<PostgresRecordStore> operations_; // the card operations' connection
    std::unique_ptr<PostgresRecordStore> delivery_;   // the delivery thread's own
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool online_ = false;
    std::atomic<bool> stop_{false};
    std::string lastProblem_; // the last failure's text, logged once
    // Room starts for the room-start copy that the delivery thread has yet
    // to write.
    std::map<std::string, TDateTime> unsavedRoomCopies_;
    std::thread deliveryThread_;
};

} // namespace keyvane
