/*
 * Stores the shared records through one PgConnection that each public method reopens on demand
 * through Connected; a fresh connection first gets the idle-transaction limit and any missing
 * tables. Room writes go as a two-statement transaction: the first takes the room's advisory lock,
 * the second does the work and records the delivery token, so the outcome is always read from
 * results[1]. The idempotency-key methods make their own table lazily before touching it, outside
 * the claim's transaction. Times cross the wire as text through RecordTimeText and ReadTime, and
 * room numbers, desks and notes through their stored form.
 */
#include "records/shared/PostgresRecordStore.h"

#include "records/RecordTime.h"
#include "records/shared/PostgresStatements.h"
#include "records/shared/StoreSchema.h"
#include "records/shared/StoredText.h"

#include <cstdio>
#include <random>

namespace keyvane {
namespace {

// A time of the first row, as SelectLastCheckInTime and its kin give it.
TDateTime ReadTime(const PgResult& result, int column = 0) {
    // A null time reads as 0, the same value GetLastCheckInTime gives for a missing row. Only row
    // 0 is read, so callers check Rows() first wherever a statement can return no row.
    if (result.IsNull(0, column))
        return 0;
    const std::string text = result.Value(0, column);
    if (const auto t = ReadRecordTime(text))
        return *t;
    // The failing text is quoted on one line so the error stays one line too.
    throw RecordStoreError("'" + OneLine(text) + "' is not a valid date and time", false);
}

// The HTTP API's idempotency keys, shared by the desks: a retry sent to
// another desk finds the first outcome too. The table is made with the
// first key kept, under the tables' lock, so that a store that serves no
// API is left as it was. DeskRole is the role that claimed the key,
// ClaimedAt when by the database's clock (PostgresStatements::IdempotencyRules);
// Desk and IntentToken name the claim's desk and the intent its card is
// written under, for settling what a crash left. The last two came later:
// a table without them is brought to them as a missing object.
constexpr const char* CreateIdempotencyTable =
    "create table if not exists T_HttpIdempotency(IdempotencyKey text primary key,"
    " BodyHash text not null, Status integer not null, Answer text not null,"
    " CreatedAt timestamp(3) not null, DeskRole text default current_user,"
    " ClaimedAt timestamptz not null default now(), Desk text, IntentToken text)";
// A table still to be made counts as having them: it is made with them.
constexpr const char* IdempotencyClaimantThere =
    "coalesce((select exists(select 1 from pg_attribute where attrelid = t and attname ="
    " 'intenttoken' and not attisdropped) from to_regclass(format('%I.%I', current_schema(),"
    " 't_httpidempotency')) t where t is not null), true)";
// Runs only when IdempotencyClaimantThere finds no IntentToken column; the if-not-exists clauses
// let it pass over a table that already has Desk or either column.
constexpr const char* AddIdempotencyClaimant =
    "alter table T_HttpIdempotency add column if not exists Desk text,"
    " add column if not exists IntentToken text";
// Runs first in the claim's transaction, so a key older than notBefore by its CreatedAt is gone
// before the insert and can be claimed afresh.
constexpr const char* ForgetOldIdempotencyKeys =
    "delete from T_HttpIdempotency where CreatedAt < $1::timestamp";
// Waits for another desk's claim of the key to commit: then it is seen.
constexpr const char* InsertIdempotencyKey =
    "insert into T_HttpIdempotency(IdempotencyKey, BodyHash, Status, Answer, CreatedAt, Desk,"
    " IntentToken) values($1, $2, $3::integer, $4, $5::timestamp, $6, $7)"
    " on conflict (IdempotencyKey) do nothing returning 1";
// Read in the same transaction after the insert, so it sees either the row just inserted or the
// earlier claimant's row that made the insert do nothing.
constexpr const char* SelectIdempotencyKey =
    "select BodyHash, Status, Answer from T_HttpIdempotency where IdempotencyKey=$1";
// Status 0 marks a claim still open (SelectClaimedIdempotencyKeys looks for it), so settling
// always writes a nonzero status here.
constexpr const char* SettleIdempotencyKeyText =
    "update T_HttpIdempotency set Status=$2::integer, Answer=$3 where IdempotencyKey=$1";
// Dropping an open claim lets a retry of the same key claim it again instead of finding a stale
// outcome.
constexpr const char* ForgetIdempotencyKey =
    "delete from T_HttpIdempotency where IdempotencyKey=$1";
// Only this desk's open claims inside the window, oldest first; a claim without an intent token
// reads as an empty text.
constexpr const char* SelectClaimedIdempotencyKeys =
    "select IdempotencyKey, BodyHash, Answer, coalesce(IntentToken, '') from T_HttpIdempotency"
    " where Status=0 and Desk=$1 and CreatedAt >= $2::timestamp order by CreatedAt, IdempotencyKey";
// The closed flag comes back as PostgreSQL's boolean text, so FindIntent tests for "t"; a missing
// outcome or card number reads as an empty text.
constexpr const char* SelectIntent =
    "select ClosedAt is not null, coalesce(Outcome, ''), coalesce(CardNo, '') from T_IssueIntent"
    " where Token=$1";

} // namespace

// Nothing connects here; the first call through Connected does.
PostgresRecordStore::PostgresRecordStore(std::string connectionText, PgLimits limits,
                                         int interruptFd)
    : connection_(std::move(connectionText), limits, interruptFd) {}

void PostgresRecordStore::Connect() {
    connection_.Connect();
    // Set before any table work, so a session left idle inside a transaction is ended by the
    // server after ten seconds and its advisory locks go with it.
    connection_.Exec(PostgresStatements::Get().LimitIdleTransactions);
    MakeTables(connection_);
}

// A failure of the connection itself closes it, so the next call through here reconnects and
// remakes whatever tables are missing.
PgConnection& PostgresRecordStore::Connected() {
    if (!connection_.IsOpen())
        Connect();
    return connection_;
}

std::vector<std::string> PostgresRecordStore::MakeTables(PgConnection& c) {
    const PostgresStatements& sql = PostgresStatements::Get();
    // MakeMissing is given LockTables, the advisory lock with key 0, to hold while it makes each
    // missing object.
    return MakeMissing(c, sql.LockTables, sql.Tables);
}

std::vector<std::string> PostgresRecordStore::MakeIdempotencyTable(PgConnection& c) {
    const PostgresStatements& sql = PostgresStatements::Get();
    // Built on the first call and kept; two objects: the table with its row rules, and the
    // IntentToken and Desk columns checked by IdempotencyClaimantThere.
    static const std::vector<StoreObject> table = [&] {
        std::vector<std::string> make = {CreateIdempotencyTable};
        for (std::string& statement : SecureRows("T_HttpIdempotency", sql.IdempotencyRules))
            make.push_back(std::move(statement));
        return std::vector<StoreObject>{
            {"T_HttpIdempotency", TableThere("t_httpidempotency"), std::move(make)},
            {"T_HttpIdempotency.IntentToken", IdempotencyClaimantThere, {AddIdempotencyClaimant}}};
    }();
    return MakeMissing(c, sql.LockTables, table);
}

void PostgresRecordStore::LockRoom(PgConnection& c, const std::string& RoomNo) {
    // The lock key is hashtext of the stored room text, so two rooms with equal hashes share one
    // lock and just wait on each other.
    c.Exec(PostgresStatements::Get().LockRoom, {ToStoredText(RoomNo)});
}

std::int64_t PostgresRecordStore::ForgetGuests(TDateTime before, int) {
    const PgResult result =
        Connected().Exec(PostgresStatements::Get().ForgetGuests, {RecordTimeText(before)});
    // keyvane_forget_guests returns the number of rows it cleared, read from the single row's
    // first column.
    return std::stoll(result.Value(0, 0));
}

TDateTime PostgresRecordStore::GetLastCheckInTime(const std::string& RoomNo) {
    const PgResult result =
        Connected().Exec(PostgresStatements::Get().SelectLastCheckInTime, {ToStoredText(RoomNo)});
    // Both a missing room and a room whose start is null give 0.
    return result.Rows() == 0 ? 0 : ReadTime(result);
}

RoomStart PostgresRecordStore::GetOrAddLastCheckInTime(const std::string& RoomNo,
                                                       TDateTime LastCheckInTime) {
    const PostgresStatements& sql = PostgresStatements::Get();
    PgConnection& c = Connected();
    const std::string room = ToStoredText(RoomNo);
    // Most copies find their room: a plain read then, without the lock.
    if (const PgResult stored = c.Exec(sql.SelectLastCheckInTime, {room}); stored.Rows() > 0)
        if (const TDateTime t = ReadTime(stored); t != 0)
            return {t, false};
    // Only reached when the room is missing or its start is null: under the room's lock
    // GetOrAddRoom inserts a missing row, or fills a null start, unless a recorded stay end is at
    // or after the new start.
    const auto results = c.InTransaction(
        {{sql.LockRoom, {room}}, {sql.GetOrAddRoom, {room, RecordTimeText(LastCheckInTime)}}});
    const PgResult& held = results[1];
    // Column 1 counts the row inserted; "1" means this call made the room with the given start.
    if (held.Value(0, 1) == "1")
        return {LastCheckInTime, true};
    // Column 0 is the start from before the statement; null here means the start was null (and was
    // filled unless an end blocked it) or the row was missing and its insert refused.
    if (held.IsNull(0, 0))
        return {LastCheckInTime, false};
    return {ReadTime(held), false};
}

WriteOutcome PostgresRecordStore::Apply(const RecordWrite& w) {
    return Write(w, false);
}

WriteOutcome PostgresRecordStore::Deliver(const RecordWrite& w) {
    return Write(w, true);
}

WriteOutcome PostgresRecordStore::Write(const RecordWrite& w, bool delivered) {
    const PostgresStatements& sql = PostgresStatements::Get();
    PgConnection& c = Connected();
    // A fresh token per call means a tokenless write retried by the caller is never recognised as
    // a duplicate.
    const std::string token = w.Token.empty() ? NewToken() : w.Token;
    const std::string start = RecordTimeText(w.LastCheckInTime);
    const std::string room = ToStoredText(w.RoomNo);
    WriteOutcome outcome;
    switch (w.What) {
    case RecordWrite::Kind::SetLastCheckInTime: {
        // Column 0 counts the newly recorded token, 0 meaning a repeat; column 1 counts an
        // inserted room; a delivered write adds column 2, the start that holds. Example: stored
        // 10:00, delivered 09:00 gives "1", "0", 10:00.
        const auto results = c.InTransaction(
            {{sql.LockRoom, {room}},
             {delivered ? sql.SetLaterRoomOnce : sql.SetRoomOnce, {room, start, token}}});
        const PgResult& set = results[1];
        outcome.Duplicate = set.Value(0, 0) == "0";
        outcome.RoomAdded = set.Value(0, 1) == "1";
        if (delivered && !set.IsNull(0, 2))
            outcome.RoomStart = ReadTime(set, 2);
        break;
    }
    case RecordWrite::Kind::AddRoom: {
        const auto results =
            c.InTransaction({{sql.LockRoom, {room}}, {sql.AddRoomOnce, {room, start, token}}});
        outcome.RoomAdded = results[1].Affected() == 1;
        outcome.Duplicate = !outcome.RoomAdded;
        break;
    }
    case RecordWrite::Kind::GetOrAddRoom: {
        // No token is recorded for this kind: it runs its own read and transaction and never
        // reports a duplicate.
        const RoomStart held = GetOrAddLastCheckInTime(w.RoomNo, w.LastCheckInTime);
        outcome.RoomAdded = held.Added;
        outcome.RoomStart = held.Start;
        break;
    }
    case RecordWrite::Kind::EndStay: {
        const auto results =
            c.InTransaction({{sql.LockRoom, {room}}, {sql.EndStayOnce, {room, start, token}}});
        outcome.Duplicate = results[1].Value(0, 0) == "0";
        break;
    }
    case RecordWrite::Kind::AddIssueCardRecord: {
        // The token is $1 and the record's values follow from $2 in IssueCardRecordColumns order,
        // matching AddIssueCardRecordOnce's placeholders.
        std::vector<std::optional<std::string>> values = {token};
        for (auto& value : IssueCardRecordValues(w))
            values.push_back(std::move(value));
        const PgResult inserted = c.Exec(sql.AddIssueCardRecordOnce, values);
        outcome.Duplicate = inserted.Affected() == 0;
        break;
    }
    // The intent's own token keys its row: a second delivery changes nothing.
    case RecordWrite::Kind::OpenIntent: {
        const PgResult opened =
            c.Exec(sql.OpenIntent,
                   {w.Token, ToStoredText(w.RegisterId), room, RecordTimeText(w.CheckInTime),
                    RecordTimeText(w.CheckOutTime), ToStoredText(w.Desk), ToStoredText(w.Note),
                    RecordTimeText(w.OpratingTime)});
        // No row changed means an intent with this token already exists.
        outcome.Duplicate = opened.Affected() == 0;
        break;
    }
    case RecordWrite::Kind::CloseIntent: {
        const PgResult closed =
            c.Exec(sql.CloseIntent, {w.Token, ToStoredText(w.CardNo), ToStoredText(w.Note),
                                     RecordTimeText(w.OpratingTime)});
        // Only an open intent is updated, so a second close or a close of an unknown token counts
        // as a duplicate.
        outcome.Duplicate = closed.Affected() == 0;
        break;
    }
    }
    return outcome;
}

std::optional<IssueCardRecord>
PostgresRecordStore::LatestIssueCardRecord(const std::string& CardNo, const std::string& RoomCode) {
    // When the stored RoomCode is empty text any room matches, otherwise RoomNo must end with it;
    // the newest record by OpratingTime wins.
    const PgResult found = Connected().Exec(PostgresStatements::Get().SelectLatestIssueCardRecord,
                                            {ToStoredText(CardNo), ToStoredText(RoomCode)});
    if (found.Rows() == 0)
        return std::nullopt;
    IssueCardRecord record;
    record.RegisterId = FromStoredText(found.Value(0, 0));
    record.CardNo = FromStoredText(found.Value(0, 1));
    record.RoomNo = FromStoredText(found.Value(0, 2));
    record.CheckOutTime = ReadTime(found, 3);
    record.GuestName = FromStoredText(found.Value(0, 4));
    return record;
}

std::vector<IssueIntent> PostgresRecordStore::OpenIntents(const std::string& Desk) {
    // Columns follow SelectOpenIntents; the token is read as written, not through FromStoredText,
    // since OpenIntent binds it without ToStoredText.
    const PgResult found =
        Connected().Exec(PostgresStatements::Get().SelectOpenIntents, {ToStoredText(Desk)});
    std::vector<IssueIntent> intents;
    for (int row = 0; row < found.Rows(); ++row) {
        // ReadTime for any row, not just the first: a null time gives 0 and unreadable text
        // throws.
        const auto time = [&](int column) {
            if (found.IsNull(row, column))
                return TDateTime{0};
            const std::string text = found.Value(row, column);
            if (const auto t = ReadRecordTime(text))
                return *t;
            throw RecordStoreError("'" + OneLine(text) + "' is not a valid date and time", false);
        };
        IssueIntent intent;
        intent.Token = found.Value(row, 0);
        intent.RegisterId = FromStoredText(found.Value(row, 1));
        intent.RoomNo = FromStoredText(found.Value(row, 2));
        intent.CheckInTime = time(3);
        intent.CheckOutTime = time(4);
        intent.Desk = FromStoredText(found.Value(row, 5));
        intent.Request = FromStoredText(found.Value(row, 6));
        intent.OpenedAt = time(7);
        intents.push_back(std::move(intent));
    }
    return intents;
}

void PostgresRecordStore::ForgetOldDeliveries() {
    // Tokens older than ninety days by the database's clock go, the same span the delete rule on
    // T_RecordDelivery allows.
    Connected().Exec(PostgresStatements::Get().ForgetDeliveries);
}

std::string PostgresRecordStore::NewToken() {
    // One device per thread, so concurrent callers never draw from a shared object.
    static thread_local std::random_device random;
    char text[33];
    // Four draws of eight hex digits each make 32 digits, plus the terminator: the 33 characters
    // of text.
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", random(), random(), random(), random());
    return text;
}

std::optional<IdempotentOutcome>
PostgresRecordStore::ClaimIdempotencyKey(const std::string& key, const IdempotentOutcome& claim,
                                         TDateTime now, TDateTime notBefore,
                                         const IdempotencyClaimant& by) {
    PgConnection& c = Connected();
    // On its own first: the claim's statements are all parsed before any runs.
    MakeIdempotencyTable(c);
    // Expire, insert, read back, all in one transaction and one round trip; none of the three can
    // depend on another's answer.
    const auto results =
        c.InTransaction({{ForgetOldIdempotencyKeys, {RecordTimeText(notBefore)}},
                         {InsertIdempotencyKey,
                          {key, claim.BodyHash, std::to_string(claim.Status), claim.Answer,
                           RecordTimeText(now), ToStoredText(by.Desk), by.IntentToken}},
                         {SelectIdempotencyKey, {key}}});
    // The insert returns its row only when it went in: this call now holds the key, and there is
    // no earlier outcome.
    if (results[1].Rows() == 1)
        return std::nullopt;
    const PgResult& kept = results[2];
    if (kept.Rows() == 0) // forgotten between the two: not ours, and not there
        throw RecordStoreError("idempotency key " + key + " went while it was claimed", true);
    // The earlier claim's body hash, status and answer, for the caller to compare with its own
    // request.
    return IdempotentOutcome{kept.Value(0, 0), std::stoi(kept.Value(0, 1)), kept.Value(0, 2)};
}

void PostgresRecordStore::SettleIdempotencyKey(const std::string& key,
                                               const IdempotentOutcome& outcome) {
    // A status of 0 means no outcome to keep: the claim is dropped so the key can be claimed
    // again.
    if (outcome.Status == 0)
        Connected().Exec(ForgetIdempotencyKey, {key});
    else
        Connected().Exec(SettleIdempotencyKeyText,
                         {key, std::to_string(outcome.Status), outcome.Answer});
}

std::vector<ClaimedKey> PostgresRecordStore::ClaimedIdempotencyKeys(const std::string& Desk,
                                                                    TDateTime notBefore) {
    PgConnection& c = Connected();
    MakeIdempotencyTable(c);
    const PgResult found =
        c.Exec(SelectClaimedIdempotencyKeys, {ToStoredText(Desk), RecordTimeText(notBefore)});
    std::vector<ClaimedKey> claimed;
    for (int row = 0; row < found.Rows(); ++row)
        claimed.push_back({found.Value(row, 0),
                           IdempotentOutcome{found.Value(row, 1), 0, found.Value(row, 2)},
                           found.Value(row, 3)});
    return claimed;
}

std::optional<IntentState> PostgresRecordStore::FindIntent(const std::string& Token) {
    // Token is bound as given, matching how OpenIntent stored it.
    const PgResult found = Connected().Exec(SelectIntent, {Token});
    if (found.Rows() == 0)
        return std::nullopt;
    return IntentState{found.Value(0, 0) == "t", FromStoredText(found.Value(0, 1)),
                       FromStoredText(found.Value(0, 2))};
}

} // namespace keyvane
