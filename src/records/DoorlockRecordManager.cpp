/*
 * Forwards record operations to one RecordBackend: the local SQLite store, or a SharedRecordStore
 * that Open picks from the RecordStore setting. Except OutboxDepth and ForgetGuests, each
 * operation that reaches the store holds mutex_ for its whole call, so calls from several threads
 * run one at a time. Apart from IsOpen, they catch std::exception, log it and return a fallback
 * instead of throwing; only OpenIntent, ClaimIdempotencyKey and LeftIdempotencyKeys let the caller
 * see the failure. Intents follow an order: OpenIntent before a card is written, CloseIntent after
 * it, and ReportOpenIntents at start-up for any left open.
 */
#include "records/DoorlockRecordManager.h"

#include "log/LogFile.h"
#include "records/RecordBackend.h"
#include "records/RecordTime.h"
#include "records/SqliteRecordStore.h"
#include "records/shared/PostgresRecordStore.h"
#include "records/shared/SharedRecordStore.h"

#include <unistd.h>

#include <climits>
#include <exception>

namespace keyvane {
namespace {

// Prefix for the log line that carries a record the shared store refused.
constexpr const char* NotSavedLine = "记录未保存: ";

// Second-level time text, used only in the lines ReportOpenIntents writes.
std::string Shown(TDateTime t) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", t);
}

} // namespace

// Members initialize in declaration order, so DatabasePath and Desk read databasePath before
// backend_ moves it away; reordering the declarations would hand them a moved-from string.
TDoorlockRecordManager::TDoorlockRecordManager(TLogFile& log, std::string databasePath)
    : DatabasePath(databasePath), Desk(DeskName(databasePath)), log_(log),
      backend_(std::make_unique<SqliteRecordStore>(log, std::move(databasePath))) {}

// The caller names the desk; Open passes DeskName of the home directory rather than anything taken
// from the connection text.
TDoorlockRecordManager::TDoorlockRecordManager(TLogFile& log, std::string description,
                                               std::unique_ptr<RecordBackend> backend,
                                               std::string desk)
    : DatabasePath(std::move(description)), Desk(std::move(desk)), log_(log),
      backend_(std::move(backend)) {}

std::string TDoorlockRecordManager::DeskName(const std::string& place) {
    // Zeroed and given one byte less than its size, so a truncated name still ends in a
    // terminator; on failure the host part is empty, e.g. ":/home/desk/".
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    // E.g. host "front1" and place "/home/desk/" give "front1:/home/desk/".
    return std::string(host) + ":" + place;
}

TDoorlockRecordManager::~TDoorlockRecordManager() = default;

std::unique_ptr<TDoorlockRecordManager>
TDoorlockRecordManager::Open(TLogFile& log, const std::string& homeDirectory,
                             const std::string& recordStore) {
    // The file name is appended directly, so `homeDirectory` must end in a separator:
    // "/home/desk/" gives "/home/desk/Client.db".
    if (recordStore.empty())
        return std::make_unique<TDoorlockRecordManager>(log, homeDirectory + "Client.db");
    // Not caught here: a connection text the store rejects throws out of Open, so start-up can
    // stop with its text.
    auto shared = std::make_unique<SharedRecordStore>(log, recordStore, homeDirectory + "Outbox.db",
                                                      SharedRecordStore::Limits{});
    // Copied before `shared` is moved into the manager; reading it afterwards would go through a
    // null pointer.
    std::string description = shared->MaskedText;
    return std::make_unique<TDoorlockRecordManager>(log, std::move(description), std::move(shared),
                                                    DeskName(homeDirectory));
}

// The exception's text is written first; a second line follows only for a RecordStoreError that
// carries a non-empty record.
void TDoorlockRecordManager::LogFailure(const std::exception& e) {
    log_.WriteLog(e.what());
    // The shared store gives the refused record, lest it be lost unseen.
    if (const auto* refused = dynamic_cast<const RecordStoreError*>(&e);
        refused && !refused->Record().empty())
        log_.WriteLog(NotSavedLine + refused->Record());
}

TDoorlockRecordManager::IdempotencyClaim
TDoorlockRecordManager::ClaimIdempotencyKey(const std::string& key, const IdempotentOutcome& claim,
                                            TDateTime now, TDateTime notBefore,
                                            const std::string& intentToken) {
    // Failed=true with no Kept tells the caller the store could not answer, unlike Failed=false
    // with no Kept, which means the claim was made.
    std::lock_guard lock(mutex_);
    try {
        // The claimant is this desk plus the intent token, so start-up can later find the keys
        // this desk left unsettled.
        return {false, backend_->ClaimIdempotencyKey(key, claim, now, notBefore,
                                                     IdempotencyClaimant{Desk, intentToken})};
    } catch (const std::exception& e) {
        LogFailure(e);
        return {true, std::nullopt};
    }
}

void TDoorlockRecordManager::SettleIdempotencyKey(const std::string& key,
                                                  const IdempotentOutcome& outcome) {
    std::lock_guard lock(mutex_);
    try {
        backend_->SettleIdempotencyKey(key, outcome);
    } catch (const std::exception& e) {
        LogFailure(e);
    }
}

std::optional<std::vector<TDoorlockRecordManager::LeftKey>>
TDoorlockRecordManager::LeftIdempotencyKeys(TDateTime notBefore) {
    // One lock and one try for the whole walk: a failure on any key or intent drops the whole list
    // instead of returning part of it.
    std::lock_guard lock(mutex_);
    try {
        std::vector<LeftKey> left;
        for (ClaimedKey& claimed : backend_->ClaimedIdempotencyKeys(Desk, notBefore)) {
            std::optional<IntentState> intent;
            // No token means no look-up; Intent stays empty, as it does when no intent is stored
            // under the token.
            if (!claimed.IntentToken.empty())
                intent = backend_->FindIntent(claimed.IntentToken);
            left.push_back({std::move(claimed.Key), std::move(claimed.Claim),
                            std::move(claimed.IntentToken), std::move(intent)});
        }
        return left;
    } catch (const std::exception& e) {
        LogFailure(e);
        return std::nullopt;
    }
}

bool TDoorlockRecordManager::IsOpen() const {
    std::lock_guard lock(mutex_);
    // No try here: whatever the backend does in IsOpen reaches the caller unchanged.
    return backend_->IsOpen();
}

std::optional<std::int64_t> TDoorlockRecordManager::OutboxDepth() {
    // Not in turn with the operations: the outbox keeps its own, and a
    // status asked for should not wait behind a write to the network.
    try {
        return backend_->OutboxDepth();
    } catch (const std::exception& e) {
        // Logged directly, not through LogFailure, and flattened to one line; no refused record is
        // written here.
        log_.WriteLog(std::string("发件箱无法读取: ") + OneLine(e.what()));
        return std::nullopt;
    }
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& RoomNo) {
    std::lock_guard lock(mutex_);
    try {
        return backend_->GetLastCheckInTime(RoomNo);
    } catch (const std::exception& e) {
        LogFailure(e);
        // 0 is also what a room without a stored time gives, so a failed look-up reads like an
        // empty room.
        return 0;
    }
}

TDateTime TDoorlockRecordManager::GetOrAddLastCheckInTime(const std::string& RoomNo,
                                                          TDateTime LastCheckInTime) {
    std::lock_guard lock(mutex_);
    try {
        const RoomStart held = backend_->GetOrAddLastCheckInTime(RoomNo, LastCheckInTime);
        // Only an actual insert is logged; an existing time returns silently.
        if (held.Added)
            log_.WriteLog("新建房间" + RoomNo);
        return held.Start;
    } catch (const std::exception& e) {
        LogFailure(e);
        // On failure the caller's time is returned as if it had been stored, though nothing was
        // written.
        return LastCheckInTime;
    }
}

void TDoorlockRecordManager::SetLastCheckInTime(const std::string& RoomNo,
                                                TDateTime LastCheckInTime) {
    std::lock_guard lock(mutex_);
    try {
        const WriteOutcome outcome = backend_->Apply(
            RecordWrite::Room(RecordWrite::Kind::SetLastCheckInTime, RoomNo, LastCheckInTime));
        // The backend reports whether the write had to create the room, which is when "新建房间" is
        // logged.
        if (outcome.RoomAdded)
            log_.WriteLog("新建房间" + RoomNo);
    } catch (const std::exception& e) {
        LogFailure(e);
    }
}

void TDoorlockRecordManager::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    std::lock_guard lock(mutex_);
    try {
        const WriteOutcome outcome =
            backend_->Apply(RecordWrite::Room(RecordWrite::Kind::AddRoom, RoomNo, LastCheckInTime));
        if (outcome.RoomAdded)
            log_.WriteLog("新建房间" + RoomNo);
    } catch (const std::exception& e) {
        LogFailure(e);
    }
}

void TDoorlockRecordManager::EndStay(const std::string& RoomNo, TDateTime EndedAt) {
    std::lock_guard lock(mutex_);
    try {
        // Unlike the other room writes, ending a stay logs nothing on success.
        backend_->Apply(RecordWrite::Room(RecordWrite::Kind::EndStay, RoomNo, EndedAt));
    } catch (const std::exception& e) {
        LogFailure(e);
    }
}

std::optional<IssueCardRecord>
TDoorlockRecordManager::LatestIssueCardRecord(const std::string& CardNo,
                                              const std::string& RoomCode) {
    std::lock_guard lock(mutex_);
    try {
        return backend_->LatestIssueCardRecord(CardNo, RoomCode);
    } catch (const std::exception& e) {
        LogFailure(e);
        return std::nullopt;
    }
}

void TDoorlockRecordManager::AddIssueCardRecord(
    const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
    std::int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
    bool IsCopy, const std::string& GuestName, TDateTime OpratingTime) {
    std::lock_guard lock(mutex_);
    // The record is assembled field by field into the RecordWrite whose fields RecordWriteText and
    // BindIssueCardRecord read through IssueCardRecordColumns.
    RecordWrite w;
    w.What = RecordWrite::Kind::AddIssueCardRecord;
    w.RegisterId = RegisterId;
    w.CardNo = CardNo;
    w.RoomNo = RoomNo;
    w.CardType = CardType;
    w.LastCheckInTime = LastCheckInTime;
    w.CheckInTime = CheckInTime;
    w.CheckOutTime = CheckOutTime;
    w.IsCopy = IsCopy;
    w.GuestName = GuestName;
    w.OpratingTime = OpratingTime;
    try {
        backend_->Apply(w);
    } catch (const std::exception& e) {
        LogFailure(e);
    }
}

bool TDoorlockRecordManager::OpenIntent(const IssueIntent& intent) {
    std::lock_guard lock(mutex_);
    RecordWrite w;
    w.What = RecordWrite::Kind::OpenIntent;
    w.Token = intent.Token;
    w.RegisterId = intent.RegisterId;
    w.RoomNo = intent.RoomNo;
    w.CheckInTime = intent.CheckInTime;
    w.CheckOutTime = intent.CheckOutTime;
    // An intent without a desk is stored under this manager's Desk, so OpenIntents for this desk
    // finds it at the next start.
    w.Desk = intent.Desk.empty() ? Desk : intent.Desk;
    // The request text travels in Note and the opening time in OpratingTime; RecordWriteText reads
    // them back from there as Request and OpenedAt.
    w.Note = intent.Request;
    w.OpratingTime = intent.OpenedAt;
    try {
        backend_->Apply(w);
        // True only once Apply has returned; any exception gives false, and the card must not be
        // written.
        return true;
    } catch (const std::exception& e) {
        LogFailure(e);
        return false;
    }
}

void TDoorlockRecordManager::CloseIntent(const std::string& Token, const std::string& RoomNo,
                                         const std::string& CardNo, const std::string& Outcome,
                                         TDateTime ClosedAt) {
    std::lock_guard lock(mutex_);
    RecordWrite w;
    w.What = RecordWrite::Kind::CloseIntent;
    w.Token = Token;
    w.RoomNo = RoomNo;
    w.CardNo = CardNo;
    // The outcome text rides in Note, one of the Intent constants from the header.
    w.Note = Outcome;
    w.OpratingTime = ClosedAt;
    try {
        backend_->Apply(w);
    } catch (const std::exception& e) {
        LogFailure(e);
    }
}

std::vector<IssueIntent> TDoorlockRecordManager::OpenIntents() {
    std::lock_guard lock(mutex_);
    try {
        // Only this desk's intents are returned, so a start-up never reports another desk's
        // unfinished cards.
        return backend_->OpenIntents(Desk);
    } catch (const std::exception& e) {
        LogFailure(e);
        return {};
    }
}

void TDoorlockRecordManager::ReportOpenIntents(TDateTime now) {
    // The lock is not held across the loop; OpenIntents and CloseIntent each take it alone, as
    // std::mutex is not recursive and holding it here would deadlock.
    for (const IssueIntent& intent : OpenIntents()) {
        log_.WriteLog("上次运行未完成的发卡，卡片可能已写入而卡号未记录: 房间" + intent.RoomNo +
                      " 入住" + Shown(intent.CheckInTime) + " 退房" + Shown(intent.CheckOutTime) +
                      " 登记号" + intent.RegisterId + " 请求" + intent.Request + " 开始于" +
                      Shown(intent.OpenedAt));
        // Closed with an empty card number because the number was never read back; if closing
        // fails, the intent stays open and is reported again at the next start.
        CloseIntent(intent.Token, intent.RoomNo, "", IntentInterrupted, now);
    }
}

std::int64_t TDoorlockRecordManager::ForgetGuests(TDateTime before, int cancelFd) {
    // Not under the operations' turn: the store forgets on a connection of
    // its own, and a card need not wait for the history.
    try {
        // cancelFd is handed to the backend unchanged; the default of -1 is passed through as
        // well.
        const std::int64_t forgotten = backend_->ForgetGuests(before, cancelFd);
        // Nothing is logged when no names were cleared, so a quiet run and a zero result look the
        // same in the log.
        if (forgotten > 0)
            log_.WriteLog("保留期已过，已清除 " + std::to_string(forgotten) +
                          " 条发卡记录中的客人姓名（住宿在 " +
                          FormatDateTime("yyyy-mm-dd hh:nn:ss", before) + " 前结束）");
        return forgotten;
    } catch (const std::exception& e) {
        LogFailure(e);
        // A failure also yields 0, told apart from a quiet run only by its log line.
        return 0;
    }
}

std::string TDoorlockRecordManager::NewIntentToken() {
    // Tokens come from PostgresRecordStore whichever store is in use, so intents in Client.db and
    // the shared store share one token form.
    return PostgresRecordStore::NewToken();
}

std::string TDoorlockRecordManager::DateTimeToText(TDateTime t) {
    return RecordTimeText(t);
}

std::optional<TDateTime> TDoorlockRecordManager::TextToDateTime(std::string_view text) {
    return ReadRecordTime(text);
}

} // namespace keyvane
