#pragma once

#include "store/RecordBackend.h"
#include "store/shared/PgConnection.h"
#include "store/shared/RecordOutbox.h"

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

// The PostgreSQL store shared by every desk, as one desk sees it. While the
// store answers, each operation goes to it at once, and the courier copies
// the room starts read or written to the desk's outbox file. When it does not
// answer (or answers too late), the failure is logged with its text, and
// from then on every write is queued in the outbox and copy cards take the
// desk's own copy of the room's start; a courier thread reconnects in the
// background, delivers the queue in order, each write once, and only then
// lets operations go to the store again. No operation waits on the network
// for longer than the desk's limits, and none while the store is away.
class SharedRecordStore final : public RecordBackend {
  public:
    struct Limits {
        PgLimits Desk{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)};
        PgLimits Courier{std::chrono::milliseconds(5000), std::chrono::milliseconds(10000)};
        std::chrono::milliseconds FirstRetry{250};
        std::chrono::milliseconds LastRetry{5000};
    };

    // A connection text that names a password, or that libpq cannot read,
    // is refused with a log line: writes are then only queued.
    SharedRecordStore(TLogFile& log, const std::string& connectionText,
                      const std::string& outboxPath, Limits limits);
    ~SharedRecordStore() override;

    // Operations go to the shared store.
    bool IsOpen() const override;
    TDateTime GetLastCheckInTime(const std::string& RoomNo) override;
    RoomStart GetOrAddLastCheckInTime(const std::string& RoomNo,
                                      TDateTime LastCheckInTime) override;
    WriteOutcome Apply(const RecordWrite& write) override;
    // Nothing while the store is away: the records are there only.
    std::optional<IssueCardRecord> LatestIssueCardRecord(const std::string& CardNo,
                                                         const std::string& RoomCode) override;

    // The connection text with its password masked.
    const std::string MaskedText;

  private:
    class Interrupt;

    // `atStore` while the store answers, else (and when it stops answering)
    // `away` with mutex_ held.
    template <class Result>
    Result Either(const std::function<Result()>& atStore, const std::function<Result()>& away);
    // These four with mutex_ held, the store away.
    TDateTime GetAway(const std::string& RoomNo);
    RoomStart GetOrAddAway(const std::string& RoomNo, TDateTime LastCheckInTime);
    WriteOutcome ApplyAway(const RecordWrite& write);
    void LostLocked(const RecordStoreError& error);

    // The desk's copy of room starts.
    static std::optional<TDateTime> StartOf(const RecordWrite& write, const WriteOutcome& outcome);
    void Remember(const std::string& RoomNo, TDateTime LastCheckInTime);
    void RememberLocked(const std::string& RoomNo, TDateTime LastCheckInTime);
    std::optional<TDateTime> Remembered(const std::string& RoomNo); // mutex_ held
    void SaveCopies(const std::map<std::string, TDateTime>& copies);

    void CourierLoop();
    // Delivers the whole queue and lets operations go to the store again;
    // false when the store went away again or the courier is stopping.
    bool CatchUp();
    void ForgetOldDeliveries();

    TLogFile& log_;
    const Limits limits_;
    RecordOutbox outbox_;
    std::unique_ptr<Interrupt> interrupt_;         // ends every network wait at shutdown
    std::unique_ptr<PostgresRecordStore> desk_;    // the operations' connection
    std::unique_ptr<PostgresRecordStore> courier_; // the courier's own
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool online_ = false;
    std::atomic<bool> stop_{false};
    bool courierRuns_ = false; // set once, before the courier starts
    std::string lastProblem_;  // the last failure's text, logged once
    // Room starts for the desk's copy that the courier has yet to write.
    std::map<std::string, TDateTime> unsavedCopies_;
    std::thread thread_;
};

} // namespace keyvane
