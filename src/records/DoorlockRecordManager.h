#pragma once

#include "common/DateTime.h"
#include "records/RecordBackend.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane {

class TLogFile;

// The card-issue record store: each room's last check-in time (T_Room) and
// one history row per card issue attempted (T_IssueCardRecord). Every
// failure is written to the log as the store's own text and the operation
// returns; no operation reports a failure to its caller. Operations never
// overlap. The store behind it is chosen once, at start-up: the local
// SQLite file, or the PostgreSQL database that several desks share.
class TDoorlockRecordManager {
  public:
    // The SQLite file at `databasePath`, created when missing. A failure to
    // open is logged once; the store then logs an error at each call.
    TDoorlockRecordManager(TLogFile& log, std::string databasePath);
    // Any store; `description` names it in DatabasePath, `desk` names this
    // desk in its intents.
    TDoorlockRecordManager(TLogFile& log, std::string description,
                           std::unique_ptr<RecordBackend> backend, std::string desk);
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // `recordStore` is the RecordStore setting: empty for Client.db in
    // `homeDirectory`, else a PostgreSQL connection text, with the desk's
    // Outbox.db in `homeDirectory`. A connection text that names a password
    // or does not read throws std::invalid_argument, for start-up to stop
    // with its text (the password masked).
    static std::unique_ptr<TDoorlockRecordManager>
    Open(TLogFile& log, const std::string& homeDirectory, const std::string& recordStore);

    // The room's stored time, or 0 when there is none or the look-up failed.
    TDateTime GetLastCheckInTime(const std::string& RoomNo);
    // The room's stored time; for a room without one, `LastCheckInTime` is
    // stored ("新建房间" when a row was added) and given back. No other desk
    // gets between the look-up and the add. On a failure, `LastCheckInTime`.
    TDateTime GetOrAddLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime);
    // Updates every row of the room; adds the room when it has none.
    void SetLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime);
    void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime);
    // The room's stay has ended: its time is cleared, so a later copy card
    // starts a stay of its own. `EndedAt` is on the card starts' scale (now
    // minus DelayMinutes): a start no later than it, should a desk deliver
    // it afterwards, does not bring the ended stay back.
    void EndStay(const std::string& RoomNo, TDateTime EndedAt);
    // The latest issue record of card `CardNo` for a room whose key ends
    // with `RoomCode` (the lock's room code; empty: any room). Nothing when
    // there is none or the look-up failed.
    std::optional<IssueCardRecord> LatestIssueCardRecord(const std::string& CardNo,
                                                         const std::string& RoomCode);
    void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                            const std::string& RoomNo, std::int32_t CardType,
                            TDateTime LastCheckInTime, TDateTime CheckInTime,
                            TDateTime CheckOutTime, bool IsCopy, const std::string& GuestName,
                            TDateTime OpratingTime);

    // Issue intents: with SaveDoorlockRecord, a card is written only once
    // its intent is stored (in the store itself, or, for the shared store
    // while it does not answer, synced in the desk's outbox), and the
    // intent is closed with the card's number after the read-back.
    // False, with a log line, when the intent could not be stored: the card
    // must not be written then.
    bool OpenIntent(const IssueIntent& intent);
    // `Outcome`: IntentWritten, IntentNotWritten or IntentUnknown. A failure is logged; the
    // intent then stays open and is reported at the next start.
    void CloseIntent(const std::string& Token, const std::string& RoomNo, const std::string& CardNo,
                     const std::string& Outcome, TDateTime ClosedAt);
    // This desk's intents left open, oldest first; nothing when the look-up failed.
    std::vector<IssueIntent> OpenIntents();
    // At start-up: a line for each intent that an earlier run left open (a
    // card that may be written without its number in any record), which
    // is then closed as IntentInterrupted; its row stays for the audit.
    void ReportOpenIntents(TDateTime now);
    static std::string NewIntentToken();
    static constexpr const char* IntentWritten = "已写卡";
    static constexpr const char* IntentNotWritten = "未写卡";
    // An error inside the device: the card may or may not have been written.
    static constexpr const char* IntentUnknown = "发卡器出错，结果不明";
    static constexpr const char* IntentInterrupted = "中断";

    // Retention: the issue records of stays over before `before` lose the
    // guest's name (RecordBackend::ForgetGuests), beside the operations;
    // a line says how many. The number, 0 on a failure (logged).
    std::int64_t ForgetGuests(TDateTime before, int cancelFd = -1);

    // This host's name and `place` (the home directory): the desk in intents.
    static std::string DeskName(const std::string& place);
    // The HTTP API's idempotency keys (RecordBackend::ClaimIdempotencyKey).
    // Unlike the rest, a failure is told to the caller (after its log
    // line): a request is not run unless its key is kept.
    struct IdempotencyClaim {
        bool Failed = false;
        std::optional<IdempotentOutcome> Kept; // another request's, under the key
    };
    // The claim is this desk's; `intentToken` names the intent its card is
    // written under here (empty: another desk's encoder).
    IdempotencyClaim ClaimIdempotencyKey(const std::string& key, const IdempotentOutcome& claim,
                                         TDateTime now, TDateTime notBefore,
                                         const std::string& intentToken = {});
    void SettleIdempotencyKey(const std::string& key, const IdempotentOutcome& outcome);
    // At start-up: the keys this desk claimed since `notBefore` and an
    // earlier run never settled, each with what its intent says (nothing:
    // no intent stored under its token). Nothing, after a log line, when
    // the store could not tell.
    struct LeftKey {
        std::string Key;
        IdempotentOutcome Claim;
        std::string IntentToken;
        std::optional<IntentState> Intent;
    };
    std::optional<std::vector<LeftKey>> LeftIdempotencyKeys(TDateTime notBefore);

    // The SQLite file, or the connection text with its password masked.
    const std::string DatabasePath;
    // This desk, as its intents name it.
    const std::string Desk;
    bool IsOpen() const;
    // Records waiting in the desk's outbox for the shared store (0 for
    // Client.db); nothing, with a log line, when the outbox does not read.
    std::optional<std::int64_t> OutboxDepth();

    // Dates go to the store as plain text so that anyone opening it reads
    // them: "YYYY-MM-DD HH:MM:SS.SSS".
    static std::string DateTimeToText(TDateTime t);
    // That text (the milliseconds, or the seconds and the time, may be left
    // out; a 'T' may stand for the blank); empty on anything else.
    static std::optional<TDateTime> TextToDateTime(std::string_view text);

  private:
    // The store's text, and the record it refused when it says so.
    void LogFailure(const std::exception& e);

    TLogFile& log_;
    std::unique_ptr<RecordBackend> backend_;
    mutable std::mutex mutex_;
};

} // namespace keyvane
