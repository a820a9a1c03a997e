/*
 * Serves the card operations from the shared PostgreSQL store and falls back to the desk's outbox
 * and room-start copy: online_ decides which answers a call. A transient failure clears online_
 * and wakes the delivery thread. That thread retries with growing waits, delivers the outbox
 * oldest first over its own connection, and sets online_ only once the outbox is empty. Room
 * starts learned either way wait in unsavedRoomCopies_ until the delivery thread writes them to
 * the outbox file. While online it also forgets old delivery tokens once a day.
 */
#include "records/shared/SharedRecordStore.h"

#include "common/WakeEvent.h"
#include "log/LogFile.h"
#include "records/IssueCardRecordColumns.h"
#include "records/shared/ConnectionText.h"
#include "records/shared/PostgresRecordStore.h"

#include <cstdint>
#include <set>
#include <stdexcept>

namespace keyvane {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Texts of the log's lines; the room key, the masked connection text or a count is appended to
// each.
constexpr const char* ConnectedLine = "已连接共享记录库: ";
constexpr const char* QueuedRecordLine = "发卡记录暂存本机: 房间";
constexpr const char* QueuedRoomLine = "房间开始时间暂存本机: 房间";
constexpr const char* QueuedIntentLine = "发卡意图暂存本机: 房间";
constexpr const char* LocalCopyLine = "共享记录库不可用，使用本机保存的开始时间: 房间";
constexpr const char* DeliveredLine = "暂存记录已送达共享记录库: ";
constexpr const char* AlreadyDeliveredLine = "暂存记录此前已送达，不再重复: ";
constexpr const char* DroppedLine = "暂存记录无法送达，已放弃: ";

// The delivery thread forgets old delivery tokens at most once in this interval, and only while
// online.
constexpr auto ForgetEvery = std::chrono::hours(24);
// Retention's connection: a history of years takes its time the first day.
constexpr PgLimits ForgettingLimits{std::chrono::milliseconds(5000), std::chrono::minutes(10)};

} // namespace

// Both stores are given the same interrupt descriptor, so Raise in the destructor breaks off a
// call blocked on either connection.
SharedRecordStore::SharedRecordStore(TLogFile& log, const std::string& connectionText,
                                     const std::string& outboxPath, Limits limits)
    : MaskedText(MaskConnectionText(connectionText)), log_(log), limits_(limits),
      outbox_(outboxPath), connectionText_(connectionText) {
    // Refused before anything starts: the program does not start with it.
    if (const std::string problem = ConnectionTextProblem(connectionText); !problem.empty())
        throw std::invalid_argument(problem);
    interrupt_ = std::make_unique<WakeEvent>();
    operations_ =
        std::make_unique<PostgresRecordStore>(connectionText, limits_.Operations, interrupt_->Fd());
    delivery_ =
        std::make_unique<PostgresRecordStore>(connectionText, limits_.Delivery, interrupt_->Fd());

    // If the outbox cannot be read, it is taken as empty and only the log shows the error.
    bool queueEmpty = true;
    try {
        queueEmpty = outbox_.Size() == 0;
    } catch (const std::exception& e) {
        log_.WriteLog(e.what());
    }
    try {
        // A failed connect leaves online_ false; the delivery thread then makes the connection.
        operations_->Connect();
        // What an earlier run queued goes first; the delivery thread delivers it.
        if (queueEmpty) {
            online_ = true;
            log_.WriteLog(ConnectedLine + MaskedText);
        }
    } catch (const std::exception& e) {
        lastProblem_ = e.what();
        log_.WriteLog(e.what());
    }
    // Started last, once every member it uses exists.
    deliveryThread_ = std::thread([this] { DeliveryLoop(); });
}

SharedRecordStore::~SharedRecordStore() {
    {
        // stop_ is set under mutex_, so the loop's wait predicates cannot miss it between their
        // check and their wait.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    interrupt_->Raise();
    if (deliveryThread_.joinable())
        deliveryThread_.join();
}

bool SharedRecordStore::IsOpen() const {
    std::lock_guard lock(mutex_);
    return online_;
}

// ---- the card operations ------------------------------------------------------

template <class Result>
Result SharedRecordStore::OnlineOrOffline(const RecordWrite* write,
                                          const std::function<Result()>& online,
                                          const std::function<Result()>& offline) {
    {
        // The flag is read under mutex_, but online() runs without it, so a slow store call does
        // not hold up the other threads.
        std::lock_guard lock(mutex_);
        // Offline answers always run with mutex_ held: here and after GoOfflineLocked. GetOffline,
        // GetOrAddOffline and QueueInOutbox rely on that.
        if (!online_)
            return offline();
    }
    // Only a transient error leads to the offline answer; any other error reaches the caller.
    try {
        // No card waits for a connection to be made: the delivery thread makes it.
        if (!operations_->IsOpen())
            throw RecordStoreError(PgConnection::NotConnected, true);
        return online();
    } catch (const RecordStoreError& e) {
        // Transient includes an answer lost after a commit: a queued
        // write's token makes its delivery a no-op then.
        if (!e.Transient()) {
            // A refused write is rethrown as not transient, carrying the write's text.
            if (write)
                throw RecordStoreError(e.what(), false, RecordWriteText(*write));
            throw;
        }
        std::lock_guard lock(mutex_);
        // Going offline and answering offline happen under one lock, so the delivery thread cannot
        // set online_ again between the two.
        GoOfflineLocked(e);
        return offline();
    }
}

TDateTime SharedRecordStore::GetLastCheckInTime(const std::string& RoomNo) {
    return OnlineOrOffline<TDateTime>(
        nullptr,
        [&] {
            // 0 means no start: it is not copied, so an offline read later finds no start rather
            // than 0.
            const TDateTime t = operations_->GetLastCheckInTime(RoomNo);
            if (t != 0)
                CopyRoomStart(RoomNo, t);
            return t;
        },
        [&] { return GetOffline(RoomNo); });
}

RoomStart SharedRecordStore::GetOrAddLastCheckInTime(const std::string& RoomNo,
                                                     TDateTime LastCheckInTime) {
    const RecordWrite w =
        RecordWrite::Room(RecordWrite::Kind::GetOrAddRoom, RoomNo, LastCheckInTime);
    return OnlineOrOffline<RoomStart>(
        &w,
        [&] {
            // The start that holds after the call, the store's own or the one given, becomes the
            // copy.
            const RoomStart held = operations_->GetOrAddLastCheckInTime(RoomNo, LastCheckInTime);
            CopyRoomStart(RoomNo, held.Start);
            return held;
        },
        [&] { return GetOrAddOffline(RoomNo, LastCheckInTime); });
}

WriteOutcome SharedRecordStore::Apply(const RecordWrite& write) {
    RecordWrite w = write;
    // The same token for the attempt here and any later delivery.
    if (w.Token.empty())
        w.Token = PostgresRecordStore::NewToken();
    return OnlineOrOffline<WriteOutcome>(
        &w,
        [&] {
            const WriteOutcome outcome = operations_->Apply(w);
            // The lock is taken here because online() runs without mutex_.
            if (const auto start = RoomStartAfter(w, outcome)) {
                std::lock_guard lock(mutex_);
                CopyRoomStartLocked(w.RoomNo, *start);
            }
            return outcome;
        },
        [&] { return QueueInOutbox(w); });
}

std::optional<IssueCardRecord>
SharedRecordStore::LatestIssueCardRecord(const std::string& CardNo, const std::string& RoomCode) {
    // Offline there is no history, so the answer is no record.
    return OnlineOrOffline<std::optional<IssueCardRecord>>(
        nullptr, [&] { return operations_->LatestIssueCardRecord(CardNo, RoomCode); },
        [] { return std::optional<IssueCardRecord>(); });
}

std::vector<IssueIntent> SharedRecordStore::OpenIntents(const std::string& Desk) {
    // The store's open intents and those still in the outbox, less those
    // whose close waits in the outbox: the outbox is as durable as the
    // store, and delivers in order.
    std::vector<IssueIntent> intents = OnlineOrOffline<std::vector<IssueIntent>>(
        nullptr, [&] { return operations_->OpenIntents(Desk); },
        [] { return std::vector<IssueIntent>(); });
    std::set<std::string> closed;
    std::vector<IssueIntent> queued;
    for (const RecordOutbox::Entry& entry : outbox_.QueuedIntents()) {
        // A close is taken for any desk, since tokens identify an intent; opens count only for
        // this desk.
        if (entry.Write.What == RecordWrite::Kind::CloseIntent)
            closed.insert(entry.Write.Token);
        else if (entry.Write.Desk == Desk)
            queued.push_back(IntentOf(entry.Write));
    }
    std::set<std::string> seen;
    for (const IssueIntent& intent : intents)
        seen.insert(intent.Token);
    for (IssueIntent& intent : queued)
        if (seen.insert(intent.Token).second)
            intents.push_back(std::move(intent));
    std::erase_if(intents, [&](const IssueIntent& i) { return closed.contains(i.Token); });
    return intents;
}

std::optional<IdempotentOutcome>
SharedRecordStore::ClaimIdempotencyKey(const std::string& key, const IdempotentOutcome& claim,
                                       TDateTime now, TDateTime notBefore,
                                       const IdempotencyClaimant& by) {
    // Claims are neither queued nor answered locally: offline they fail as transient.
    return OnlineOrOffline<std::optional<IdempotentOutcome>>(
        nullptr, [&] { return operations_->ClaimIdempotencyKey(key, claim, now, notBefore, by); },
        []() -> std::optional<IdempotentOutcome> {
            throw RecordStoreError(PgConnection::NotConnected, true);
        });
}

void SharedRecordStore::SettleIdempotencyKey(const std::string& key,
                                             const IdempotentOutcome& outcome) {
    OnlineOrOffline<bool>(
        nullptr,
        [&] {
            operations_->SettleIdempotencyKey(key, outcome);
            return true;
        },
        []() -> bool { throw RecordStoreError(PgConnection::NotConnected, true); });
}

std::vector<ClaimedKey> SharedRecordStore::ClaimedIdempotencyKeys(const std::string& Desk,
                                                                  TDateTime notBefore) {
    return OnlineOrOffline<std::vector<ClaimedKey>>(
        nullptr, [&] { return operations_->ClaimedIdempotencyKeys(Desk, notBefore); },
        []() -> std::vector<ClaimedKey> {
            throw RecordStoreError(PgConnection::NotConnected, true);
        });
}

std::optional<IntentState> SharedRecordStore::FindIntent(const std::string& Token) {
    // The outbox delivers in order: what it holds of the intent is newer
    // than what the store has.
    std::optional<IntentState> queued;
    for (const RecordOutbox::Entry& entry : outbox_.QueuedIntents()) {
        if (entry.Write.Token != Token)
            continue;
        if (entry.Write.What == RecordWrite::Kind::CloseIntent)
            queued = IntentState{true, entry.Write.Note, entry.Write.CardNo};
        else if (!queued)
            queued = IntentState{};
    }
    // A queued close is the newest state, so the store is not asked.
    if (queued && queued->Closed)
        return queued;
    // Offline this throws even when the outbox holds an open; online the store's answer wins, and
    // the queued open is returned only when the store does not know the token.
    const auto stored = OnlineOrOffline<std::optional<IntentState>>(
        nullptr, [&] { return operations_->FindIntent(Token); },
        []() -> std::optional<IntentState> {
            throw RecordStoreError(PgConnection::NotConnected, true);
        });
    // nullopt only when neither the store nor the outbox knows the token.
    return stored ? stored : queued;
}

void SharedRecordStore::GoOfflineLocked(const RecordStoreError& error) {
    log_.WriteLog(error.what());
    // The delivery thread says it again only when it finds something else.
    lastProblem_ = error.what();
    online_ = false;
    // Wakes the delivery thread out of its online wait so it starts retrying.
    wake_.notify_all();
}

// Answers 0 when the desk has no copy of the room or the room's stay has ended.
TDateTime SharedRecordStore::GetOffline(const std::string& RoomNo) {
    const auto copy = CopiedRoomStart(RoomNo);
    if (!copy)
        return 0;
    log_.WriteLog(LocalCopyLine + RoomNo);
    return *copy;
}

RoomStart SharedRecordStore::GetOrAddOffline(const std::string& RoomNo, TDateTime LastCheckInTime) {
    // With a copy, nothing is queued: the copy is taken as the store's answer.
    if (const auto copy = CopiedRoomStart(RoomNo)) {
        log_.WriteLog(LocalCopyLine + RoomNo);
        return {*copy, false};
    }
    // A fresh token makes a repeated delivery of this write harmless.
    RecordWrite w = RecordWrite::Room(RecordWrite::Kind::GetOrAddRoom, RoomNo, LastCheckInTime);
    w.Token = PostgresRecordStore::NewToken();
    QueueInOutbox(w);
    return {LastCheckInTime, false};
}

// Runs with mutex_ held, on both offline paths.
WriteOutcome SharedRecordStore::QueueInOutbox(const RecordWrite& w) {
    // Queued under mutex_: the delivery thread cannot find the outbox empty
    // and go online while this write waits behind it.
    outbox_.Push(w);
    log_.WriteLog((w.IsRoomWrite()     ? QueuedRoomLine
                   : w.IsIntentWrite() ? QueuedIntentLine
                                       : QueuedRecordLine) +
                  w.RoomNo);
    WriteOutcome outcome;
    outcome.Queued = true;
    // RoomStart is the written start, which RoomStartAfter then uses for a GetOrAddRoom write.
    outcome.RoomStart = w.LastCheckInTime;
    if (const auto start = RoomStartAfter(w, outcome))
        CopyRoomStartLocked(w.RoomNo, *start);
    return outcome;
}

// Non-room writes and duplicates give nothing; EndStay gives 0; GetOrAddRoom gives the start the
// outcome reports; any other room write gives the start it wrote.
std::optional<TDateTime> SharedRecordStore::RoomStartAfter(const RecordWrite& w,
                                                           const WriteOutcome& outcome) {
    if (!w.IsRoomWrite() || outcome.Duplicate)
        return std::nullopt;
    if (w.What == RecordWrite::Kind::EndStay)
        return 0; // no start: the desk's copy forgets the ended stay
    return w.What == RecordWrite::Kind::GetOrAddRoom ? outcome.RoomStart : w.LastCheckInTime;
}

void SharedRecordStore::CopyRoomStart(const std::string& RoomNo, TDateTime LastCheckInTime) {
    std::lock_guard lock(mutex_);
    CopyRoomStartLocked(RoomNo, LastCheckInTime);
}

// Needs mutex_ held; the map is what the delivery loop waits on, hence the notify.
void SharedRecordStore::CopyRoomStartLocked(const std::string& RoomNo, TDateTime LastCheckInTime) {
    // Written by the delivery thread, off the card's way.
    unsavedRoomCopies_[RoomNo] = LastCheckInTime;
    wake_.notify_all();
}

// Needs mutex_ held. The unsaved map is newer than the file, so it is asked first; a 0 in either
// place reads as no copy.
std::optional<TDateTime> SharedRecordStore::CopiedRoomStart(const std::string& RoomNo) {
    // 0: the room's stay has ended.
    if (const auto unsaved = unsavedRoomCopies_.find(RoomNo); unsaved != unsavedRoomCopies_.end())
        return unsaved->second != 0 ? std::optional(unsaved->second) : std::nullopt;
    try {
        const auto copy = outbox_.CopiedRoomStart(RoomNo);
        return copy && *copy != 0 ? copy : std::nullopt;
    } catch (const std::exception& e) {
        log_.WriteLog(e.what());
        return std::nullopt;
    }
}

void SharedRecordStore::SaveRoomCopies(const std::map<std::string, TDateTime>& copies) {
    // A failed save is only logged.
    try {
        outbox_.CopyRoomStarts(copies);
    } catch (const std::exception& e) {
        log_.WriteLog(e.what());
    }
}

// ---- the delivery thread -------------------------------------------------------

void SharedRecordStore::DeliveryLoop() {
    // Each failed round doubles retry up to LastRetry: with FirstRetry 5 s and LastRetry 60 s the
    // waits run 5, 10, 20, 40, 60, 60 s.
    auto retry = limits_.FirstRetry;
    // now, so the first forgetting runs as soon as the store is online.
    auto nextForget = SteadyClock::now();
    auto nextAttempt = SteadyClock::now();
    std::unique_lock lock(mutex_);
    for (;;) {
        // Copies are saved before stop_ is checked, so copies waiting at shutdown still reach the
        // file.
        if (!unsavedRoomCopies_.empty()) {
            // A snapshot taken under the lock; the file is written without it so card operations
            // are not held up.
            const auto copies = unsavedRoomCopies_;
            lock.unlock();
            SaveRoomCopies(copies);
            lock.lock();
            // What changed again meanwhile waits for the next round.
            for (const auto& [room, start] : copies)
                if (const auto it = unsavedRoomCopies_.find(room);
                    it != unsavedRoomCopies_.end() && it->second == start)
                    unsavedRoomCopies_.erase(it);
            // Goes round again to save anything added meanwhile before deciding what to do next.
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
            // Sleeps until the next forgetting unless the store fails, copies arrive or the store
            // stops.
            wake_.wait_until(lock, nextForget,
                             [this] { return stop_ || !online_ || !unsavedRoomCopies_.empty(); });
        } else if (now < nextAttempt) {
            // Offline, waits out the retry delay; only stop_ or new copies end it early.
            wake_.wait_until(lock, nextAttempt,
                             [this] { return stop_ || !unsavedRoomCopies_.empty(); });
        } else {
            lock.unlock();
            // Runs without mutex_: delivery talks to the store and can take long.
            const bool caughtUp = DeliverOutbox();
            lock.lock();
            if (caughtUp) {
                // A successful round resets the wait, so the next outage starts from FirstRetry.
                retry = limits_.FirstRetry;
            } else {
                nextAttempt = SteadyClock::now() + retry;
                retry = std::min(retry * 2, limits_.LastRetry);
            }
        }
    }
}

// Returns true only when the outbox was emptied and online_ set; any failure or a stop returns
// false and leaves undelivered entries queued.
bool SharedRecordStore::DeliverOutbox() {
    std::int64_t delivered = 0, already = 0;
    // Logs the counts once and zeroes them, so no path reports a delivery twice.
    const auto report = [&] {
        if (delivered > 0)
            log_.WriteLog(DeliveredLine + std::to_string(delivered) + "条");
        if (already > 0)
            log_.WriteLog(AlreadyDeliveredLine + std::to_string(already) + "条");
        delivered = already = 0;
    };
    try {
        // A connection from before the outage would only fail once more.
        delivery_->Connect();
        // Repeats until the outbox is found empty under mutex_; writes queued meanwhile are
        // delivered in the next pass.
        for (;;) {
            while (!stop_) {
                const auto entry = outbox_.Front();
                if (!entry)
                    break;
                const RecordWrite& w = entry->Write;
                try {
                    const WriteOutcome outcome = delivery_->Deliver(w);
                    // Duplicate means the store already knew the token, as after a commit whose
                    // answer was lost.
                    ++(outcome.Duplicate ? already : delivered);
                    if (outcome.RoomAdded)
                        log_.WriteLog("新建房间" + w.RoomNo);
                    // The copy took this write's start when it was queued;
                    // another desk's later start may hold instead.
                    if (outcome.RoomStart != 0)
                        CopyRoomStart(w.RoomNo, outcome.RoomStart);
                } catch (const RecordStoreError& e) {
                    // A transient error leaves the entry queued and ends the round through the
                    // outer catch.
                    if (e.Transient())
                        throw;
                    // Refused for good, as it would have been at the time.
                    log_.WriteLog(e.what());
                    log_.WriteLog(DroppedLine + RecordWriteText(w));
                }
                // Removed after a delivery, a duplicate or a refusal, never after a transient
                // error.
                outbox_.Remove(entry->Id);
            }
            if (stop_) {
                report();
                return false;
            }
            // The operations' connection may have gone with the outage.
            operations_->Connect();
            // QueueInOutbox pushes under the same mutex, so no write can be queued between this
            // check and online_ becoming true.
            std::lock_guard lock(mutex_);
            if (outbox_.Size() == 0) {
                online_ = true;
                lastProblem_.clear();
                break;
            }
        }
        report();
        // The delivery connection is closed once caught up; the next outage connects it again.
        delivery_->Close();
        log_.WriteLog(ConnectedLine + MaskedText);
        return true;
    } catch (const std::exception& e) {
        report();
        std::unique_lock lock(mutex_);
        // Only a new error text is logged, so one outage logs its cause once and not on every
        // retry.
        if (e.what() != lastProblem_) {
            lastProblem_ = e.what();
            lock.unlock();
            log_.WriteLog(e.what());
        }
        return false;
    }
}

std::int64_t SharedRecordStore::ForgetGuests(TDateTime before, int cancelFd) {
    // The outbox's names first: they are this desk's alone, and the store
    // may not answer. Then the store's, on a connection of its own that
    // neither waits for the cards' nor makes this desk offline.
    outbox_.ForgetGuests(before);
    // A store made per call, on cancelFd, so a long retention run can be broken off without the
    // card connections.
    PostgresRecordStore store(connectionText_, ForgettingLimits, cancelFd);
    store.Connect();
    return store.ForgetGuests(before, cancelFd);
}

void SharedRecordStore::ForgetOldDeliveries() {
    try {
        delivery_->Connect();
        delivery_->ForgetOldDeliveries();
    } catch (const std::exception& e) {
        log_.WriteLog(e.what());
    }
    // Closed even after a failure, so the next attempt starts with a fresh connection.
    delivery_->Close();
}

} // namespace keyvane
