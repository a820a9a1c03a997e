/*
 * Keeps one desk's view of the shared record store: operations go straight to the store while it
 * answers, and are queued in an outbox file and answered from the desk's own copy of room starts
 * while it does not. Each public operation runs through Either, which picks the store or the away
 * path and turns an unreachable store into the away state. A courier thread started by the
 * constructor writes pending room-start copies to the outbox, drains the queue in order on its own
 * connection, and is the only code that sets online_ back to true. All shared state (online_,
 * unsavedCopies_, lastProblem_) is guarded by mutex_, and the destructor stops the thread through
 * stop_, the condition variable and the interrupt descriptor.
 */
#include "store/shared/SharedRecordStore.h"

#include "store/LogFile.h"
#include "store/shared/PostgresRecordStore.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace keyvane {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Log line prefixes: each is completed with the masked connection text, a room number, a delivery
// count or a described write, as their uses below show.
constexpr const char* ConnectedLine = "已连接共享记录库: ";
constexpr const char* QueuedRecordLine = "发卡记录暂存本机: 房间";
constexpr const char* QueuedRoomLine = "房间开始时间暂存本机: 房间";
constexpr const char* LocalCopyLine = "共享记录库不可用，使用本机保存的开始时间: 房间";
constexpr const char* DeliveredLine = "暂存记录已送达共享记录库: ";
constexpr const char* AlreadyDeliveredLine = "暂存记录此前已送达，不再重复: ";
constexpr const char* DroppedLine = "暂存记录无法送达，已放弃: ";

// How often the courier asks the store to forget old delivery tokens, and only while it is online.
constexpr auto ForgetEvery = std::chrono::hours(24);

// Names a dropped write in the log: card records by room and card number, every other kind by room
// alone.
std::string Describe(const RecordWrite& w) {
    if (w.What == RecordWrite::Kind::AddIssueCardRecord)
        return "发卡记录 房间" + w.RoomNo + " 卡号" + w.CardNo;
    return "房间开始时间 房间" + w.RoomNo;
}

} // namespace

// Wakes the courier out of any network wait when the store shuts down.
class SharedRecordStore::Interrupt {
  public:
    // Non-blocking, so Raise can never stall the destructor even if the counter is full.
    Interrupt() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~Interrupt() { ::close(fd_); }
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    int Fd() const { return fd_; }
    // Adding 1 to the counter makes the descriptor readable; it stays readable because nothing
    // reads it back, so later waits end too.
    void Raise() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
    }

  private:
    int fd_;
};

// MaskedText is set before the connection text is checked, so even a refused text is logged only
// in masked form.
SharedRecordStore::SharedRecordStore(TLogFile& log, const std::string& connectionText,
                                     const std::string& outboxPath, Limits limits)
    : MaskedText(MaskConnectionText(connectionText)), log_(log), limits_(limits),
      outbox_(outboxPath) {
    // With a refused text no interrupt, connections or courier exist: online_ stays false, every
    // write goes to the outbox, and copies are saved at once.
    if (const std::string problem = ConnectionTextProblem(connectionText); !problem.empty()) {
        log_.WriteLog(problem);
        return;
    }
    interrupt_ = std::make_unique<Interrupt>();
    desk_ = std::make_unique<PostgresRecordStore>(connectionText, limits_.Desk, interrupt_->Fd());
    courier_ =
        std::make_unique<PostgresRecordStore>(connectionText, limits_.Courier, interrupt_->Fd());

    // If the outbox size cannot be read, the error is logged and the queue counts as empty.
    bool queueEmpty = true;
    try {
        queueEmpty = outbox_.Size() == 0;
    } catch (const std::exception& e) {
        log_.WriteLog(e.what());
    }
    // A failed first connect leaves online_ false and records its text in lastProblem_, so the
    // courier does not log the same failure again.
    try {
        desk_->Connect();
        // What an earlier run queued goes first; the courier delivers it.
        if (queueEmpty) {
            online_ = true;
            log_.WriteLog(ConnectedLine + MaskedText);
        }
    } catch (const std::exception& e) {
        lastProblem_ = e.what();
        log_.WriteLog(e.what());
    }
    // Set before the thread starts, so RememberLocked can read it without a race.
    courierRuns_ = true;
    thread_ = std::thread([this] { CourierLoop(); });
}

// stop_ is set under mutex_ so a courier between its predicate check and its wait cannot miss it;
// Raise then ends any network wait before the join.
SharedRecordStore::~SharedRecordStore() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (interrupt_)
        interrupt_->Raise();
    if (thread_.joinable())
        thread_.join();
}

bool SharedRecordStore::IsOpen() const {
    std::lock_guard lock(mutex_);
    return online_;
}

// ---- operations of the desk -------------------------------------------------

template <class Result>
Result SharedRecordStore::Either(const std::function<Result()>& atStore,
                                 const std::function<Result()>& away) {
    {
        // The lock is released before atStore runs, so no network call ever holds mutex_; only the
        // away path runs under it.
        std::lock_guard lock(mutex_);
        if (!online_)
            return away();
    }
    try {
        // The desk never connects while a card waits: the courier does.
        if (!desk_->IsOpen())
            throw RecordStoreError(PgConnection::NotConnected, true);
        return atStore();
    } catch (const RecordStoreError& e) {
        // Unreachable includes an answer lost after a commit: a queued
        // write's token makes its delivery a no-op then.
        if (!e.Unreachable())
            throw;
        // Goes offline and answers this same call from the away path, so the caller sees no error.
        std::lock_guard lock(mutex_);
        LostLocked(e);
        return away();
    }
}

// A zero start means the store has none for the room, and it is not copied.
TDateTime SharedRecordStore::GetLastCheckInTime(const std::string& RoomNo) {
    return Either<TDateTime>(
        [&] {
            const TDateTime t = desk_->GetLastCheckInTime(RoomNo);
            if (t != 0)
                Remember(RoomNo, t);
            return t;
        },
        [&] { return GetAway(RoomNo); });
}

// Whatever start the store holds for the room, the asked one or an earlier one, becomes the desk's
// copy.
RoomStart SharedRecordStore::GetOrAddLastCheckInTime(const std::string& RoomNo,
                                                     TDateTime LastCheckInTime) {
    return Either<RoomStart>(
        [&] {
            const RoomStart held = desk_->GetOrAddLastCheckInTime(RoomNo, LastCheckInTime);
            Remember(RoomNo, held.Start);
            return held;
        },
        [&] { return GetOrAddAway(RoomNo, LastCheckInTime); });
}

// The token is fixed before Either, so a write that reached the store before the answer was lost
// is recognised as a duplicate when the courier later delivers it.
WriteOutcome SharedRecordStore::Apply(const RecordWrite& write) {
    RecordWrite w = write;
    // The same token for the attempt here and any later delivery.
    if (w.Token.empty())
        w.Token = PostgresRecordStore::NewToken();
    return Either<WriteOutcome>(
        [&] {
            const WriteOutcome outcome = desk_->Apply(w);
            if (const auto start = StartOf(w, outcome)) {
                std::lock_guard lock(mutex_);
                RememberLocked(w.RoomNo, *start);
            }
            return outcome;
        },
        [&] { return ApplyAway(w); });
}

std::optional<IssueCardRecord>
SharedRecordStore::LatestIssueCardRecord(const std::string& CardNo, const std::string& RoomCode) {
    // The away path gives no record, as the records exist only in the store.
    return Either<std::optional<IssueCardRecord>>(
        [&] { return desk_->LatestIssueCardRecord(CardNo, RoomCode); },
        [] { return std::optional<IssueCardRecord>(); });
}

// Caller holds mutex_; the notify wakes a courier waiting in its online branch so it starts
// reconnecting.
void SharedRecordStore::LostLocked(const RecordStoreError& error) {
    log_.WriteLog(error.what());
    // The courier says it again only when it finds something else.
    lastProblem_ = error.what();
    online_ = false;
    wake_.notify_all();
}

// Without a desk copy the answer is 0, the same as a room with no start.
TDateTime SharedRecordStore::GetAway(const std::string& RoomNo) {
    const auto copy = Remembered(RoomNo);
    if (!copy)
        return 0;
    log_.WriteLog(LocalCopyLine + RoomNo);
    return *copy;
}

// With a copy, that start is returned and nothing is queued; without one, a GetOrAddRoom write is
// queued and the asked start is returned, with the second field false in both cases.
RoomStart SharedRecordStore::GetOrAddAway(const std::string& RoomNo, TDateTime LastCheckInTime) {
    if (const auto copy = Remembered(RoomNo)) {
        log_.WriteLog(LocalCopyLine + RoomNo);
        return {*copy, false};
    }
    RecordWrite w = RecordWrite::Room(RecordWrite::Kind::GetOrAddRoom, RoomNo, LastCheckInTime);
    w.Token = PostgresRecordStore::NewToken();
    ApplyAway(w);
    return {LastCheckInTime, false};
}

WriteOutcome SharedRecordStore::ApplyAway(const RecordWrite& w) {
    // Queued under mutex_: the courier cannot find the queue empty and let
    // operations go to the store while this write waits behind them.
    outbox_.Push(w);
    log_.WriteLog((w.IsRoomWrite() ? QueuedRoomLine : QueuedRecordLine) + w.RoomNo);
    // RoomStart carries the asked start, so StartOf copies it for a queued GetOrAddRoom just as it
    // would for the store's answer.
    WriteOutcome outcome;
    outcome.Queued = true;
    outcome.RoomStart = w.LastCheckInTime;
    if (const auto start = StartOf(w, outcome))
        RememberLocked(w.RoomNo, *start);
    return outcome;
}

// Which start a write leaves in the desk's copy: none for card writes or duplicates, 0 for
// EndStay, the store's answer for GetOrAddRoom, and the write's own start otherwise; e.g. a queued
// GetOrAddRoom for a start of 45000.5 copies 45000.5.
std::optional<TDateTime> SharedRecordStore::StartOf(const RecordWrite& w,
                                                    const WriteOutcome& outcome) {
    if (!w.IsRoomWrite() || outcome.Duplicate)
        return std::nullopt;
    if (w.What == RecordWrite::Kind::EndStay)
        return 0; // no start: the desk's copy forgets the ended stay
    return w.What == RecordWrite::Kind::GetOrAddRoom ? outcome.RoomStart : w.LastCheckInTime;
}

void SharedRecordStore::Remember(const std::string& RoomNo, TDateTime LastCheckInTime) {
    std::lock_guard lock(mutex_);
    RememberLocked(RoomNo, LastCheckInTime);
}

// Caller holds mutex_.
void SharedRecordStore::RememberLocked(const std::string& RoomNo, TDateTime LastCheckInTime) {
    if (!courierRuns_) {
        // No courier (a refused connection text): written at once.
        SaveCopies({{RoomNo, LastCheckInTime}});
        return;
    }
    // Written by the courier, off the card's way.
    unsavedCopies_[RoomNo] = LastCheckInTime;
    wake_.notify_all();
}

// Unsaved copies are checked first, as they are newer than the outbox file; a stored 0 in either
// place counts as no copy.
std::optional<TDateTime> SharedRecordStore::Remembered(const std::string& RoomNo) {
    // 0: the room's stay has ended.
    if (const auto unsaved = unsavedCopies_.find(RoomNo); unsaved != unsavedCopies_.end())
        return unsaved->second != 0 ? std::optional(unsaved->second) : std::nullopt;
    try {
        const auto copy = outbox_.RememberedRoom(RoomNo);
        return copy && *copy != 0 ? copy : std::nullopt;
    } catch (const std::exception& e) {
        log_.WriteLog(e.what());
        return std::nullopt;
    }
}

// A failure to write the copies is logged, not thrown, so neither the card nor the courier stops
// on it.
void SharedRecordStore::SaveCopies(const std::map<std::string, TDateTime>& copies) {
    try {
        outbox_.RememberRooms(copies);
    } catch (const std::exception& e) {
        log_.WriteLog(e.what());
    }
}

// ---- the courier --------------------------------------------------------------

void SharedRecordStore::CourierLoop() {
    // Backoff between failed catch-ups: with 250 ms and 5000 ms the waits run 250, 500, 1000,
    // 2000, 4000 and then 5000 ms each, and reset after a success.
    auto retry = limits_.FirstRetry;
    // Due at once, so the first online pass forgets old deliveries immediately.
    auto nextForget = SteadyClock::now();
    auto nextAttempt = SteadyClock::now();
    std::unique_lock lock(mutex_);
    for (;;) {
        // Pending copies come before everything, including stop_, so copies taken before shutdown
        // still reach the file.
        if (!unsavedCopies_.empty()) {
            // A snapshot, written without the lock so callers of RememberLocked do not wait on the
            // file.
            const auto copies = unsavedCopies_;
            lock.unlock();
            SaveCopies(copies);
            lock.lock();
            // What changed again meanwhile waits for the next round.
            for (const auto& [room, start] : copies)
                if (const auto it = unsavedCopies_.find(room);
                    it != unsavedCopies_.end() && it->second == start)
                    unsavedCopies_.erase(it);
            continue;
        }
        if (stop_)
            break;
        const auto now = SteadyClock::now();
        if (online_ && now >= nextForget) {
            lock.unlock();
            ForgetOldDeliveries();
            lock.lock();
            nextForget = SteadyClock::now() + ForgetEvery;
        } else if (online_) {
            // Sleeps until the next forgetting, or until the store is lost, a copy is pending, or
            // the store is stopping.
            wake_.wait_until(lock, nextForget,
                             [this] { return stop_ || !online_ || !unsavedCopies_.empty(); });
        } else if (now < nextAttempt) {
            // Offline and between attempts: only stopping or a pending copy cuts the backoff
            // short.
            wake_.wait_until(lock, nextAttempt,
                             [this] { return stop_ || !unsavedCopies_.empty(); });
        } else {
            lock.unlock();
            const bool caughtUp = CatchUp();
            lock.lock();
            if (caughtUp) {
                retry = limits_.FirstRetry;
            } else {
                // The wait set here uses the current retry, and only the next one is doubled.
                nextAttempt = SteadyClock::now() + retry;
                retry = std::min(retry * 2, limits_.LastRetry);
            }
        }
    }
}

bool SharedRecordStore::CatchUp() {
    // Counts since the last report; report logs each count above zero and resets both.
    std::int64_t delivered = 0, already = 0;
    const auto report = [&] {
        if (delivered > 0)
            log_.WriteLog(DeliveredLine + std::to_string(delivered) + "条");
        if (already > 0)
            log_.WriteLog(AlreadyDeliveredLine + std::to_string(already) + "条");
        delivered = already = 0;
    };
    try {
        // A connection from before the outage would only fail once more.
        courier_->Connect();
        // Repeats until, under mutex_, the queue is found empty, as writes may be queued while it
        // is being drained.
        for (;;) {
            while (!stop_) {
                // Entries leave the queue only after their outcome is known, so one that fails as
                // unreachable is retried first next time.
                const auto entry = outbox_.Front();
                if (!entry)
                    break;
                const RecordWrite& w = entry->Write;
                try {
                    const WriteOutcome outcome = courier_->Apply(w);
                    // A duplicate is a write whose token the store has already seen, such as one
                    // committed before its answer was lost.
                    ++(outcome.Duplicate ? already : delivered);
                    if (outcome.RoomAdded)
                        log_.WriteLog("新建房间" + w.RoomNo);
                    // The store's start for the room replaces the start the desk copied when it
                    // queued the write.
                    if (w.What == RecordWrite::Kind::GetOrAddRoom)
                        Remember(w.RoomNo, outcome.RoomStart);
                } catch (const RecordStoreError& e) {
                    if (e.Unreachable())
                        throw;
                    // Refused for good, as it would have been at the time.
                    log_.WriteLog(e.what());
                    log_.WriteLog(DroppedLine + Describe(w));
                }
                // Reached after delivery or after a refusal, never after an unreachable store.
                outbox_.Remove(entry->Id);
            }
            if (stop_) {
                report();
                return false;
            }
            // The desk's connection may have gone with the outage.
            desk_->Connect();
            // Checking the size and setting online_ under one lock means no write can be queued
            // between them and be overtaken by direct operations.
            std::lock_guard lock(mutex_);
            if (outbox_.Size() == 0) {
                online_ = true;
                lastProblem_.clear();
                break;
            }
        }
        report();
        // The courier's connection is closed once caught up; ForgetOldDeliveries and the next
        // catch-up open it again.
        courier_->Close();
        log_.WriteLog(ConnectedLine + MaskedText);
        return true;
    } catch (const std::exception& e) {
        report();
        std::unique_lock lock(mutex_);
        // Only a failure text that differs from the last one is logged, so a store that stays away
        // is reported once, not at every retry.
        if (e.what() != lastProblem_) {
            lastProblem_ = e.what();
            lock.unlock();
            log_.WriteLog(e.what());
        }
        return false;
    }
}

// Uses the courier's connection, opened for this call and closed after it whether or not the call
// failed.
void SharedRecordStore::ForgetOldDeliveries() {
    try {
        courier_->Connect();
        courier_->ForgetOldDeliveries();
    } catch (const std::exception& e) {
        log_.WriteLog(e.what());
    }
    courier_->Close();
}

} // namespace keyvane
