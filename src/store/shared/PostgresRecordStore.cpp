#include "store/shared/PostgresRecordStore.h"

#include "store/RecordTime.h"

#include <cstdio>
#include <random>

namespace keyvane {
namespace {

constexpr const char* CreateRoomTable =
    "create table if not exists T_Room(RoomNo text primary key, LastCheckInTime timestamp(3))";
constexpr const char* CreateIssueCardRecordTable =
    "create table if not exists T_IssueCardRecord(RegisterId text, CardNo text, RoomNo text, "
    "CardType integer, LastCheckInTime timestamp(3), CheckInTime timestamp(3), "
    "CheckOutTime timestamp(3), IsCopy boolean, GuestName text, OpratingTime timestamp(3))";
constexpr const char* CreateDeliveryTable =
    "create table if not exists T_RecordDelivery(Token text primary key, "
    "DeliveredAt timestamptz not null default now())";
// When each room's last stay ended, on the card starts' scale: a start no
// later than that, delivered afterwards from a desk's outbox, is the ended
// stay's and is not taken.
constexpr const char* CreateStayEndTable =
    "create table if not exists T_RoomStayEnd(RoomNo text primary key, EndedAt timestamp(3) not "
    "null)";
constexpr const char* CreateDeliveryIndex =
    "create index if not exists T_RecordDelivery_DeliveredAt on T_RecordDelivery(DeliveredAt)";

constexpr const char* SelectLastCheckInTime =
    "select to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI:SS.MS') from T_Room where RoomNo=$1 "
    "limit 1";
constexpr const char* LockRoomStatement = "select pg_advisory_xact_lock($1::integer, hashtext($2))";

// These run under the room's lock, taken by an earlier statement of the
// same transaction, so that they see every desk's last write of the room.

// The room's time as it was, and whether its row was added; a row without
// a time is given this one. Neither for a start no later than the end of
// the room's last stay.
constexpr const char* GetOrAddRoom =
    "with cur as (select LastCheckInTime from T_Room where RoomNo=$1 limit 1),"
    " ended as (select 1 from T_RoomStayEnd where RoomNo=$1 and EndedAt >= $2::timestamp),"
    " i as (insert into T_Room(RoomNo, LastCheckInTime) select $1, $2::timestamp"
    " where not exists(select 1 from cur) and not exists(select 1 from ended) returning 1),"
    " f as (update T_Room set LastCheckInTime=$2::timestamp where RoomNo=$1"
    " and exists(select 1 from cur where LastCheckInTime is null)"
    " and not exists(select 1 from ended) returning 1)"
    " select to_char((select LastCheckInTime from cur), 'YYYY-MM-DD HH24:MI:SS.MS'),"
    " (select count(*) from i)";

// Each write and its token go in one statement: both or neither. A start
// no later than the end of the room's last stay is taken as delivered, not
// written.
constexpr const char* SetRoomOnce =
    "with d as (insert into T_RecordDelivery(Token) values($3) on conflict do nothing returning 1),"
    " ok as (select 1 from d where not exists(select 1 from T_RoomStayEnd"
    " where RoomNo=$1 and EndedAt >= $2::timestamp)),"
    " u as (update T_Room set LastCheckInTime=$2::timestamp where RoomNo=$1"
    " and exists(select 1 from ok) returning 1),"
    " i as (insert into T_Room(RoomNo, LastCheckInTime) select $1, $2::timestamp"
    " where exists(select 1 from ok) and not exists(select 1 from u) returning 1)"
    " select (select count(*) from d), (select count(*) from i)";
// The end is kept, the later of two; the room's time is cleared unless a
// later stay has begun meanwhile (an end delivered late).
constexpr const char* EndStayOnce =
    "with d as (insert into T_RecordDelivery(Token) values($3) on conflict do nothing returning 1),"
    " e as (insert into T_RoomStayEnd(RoomNo, EndedAt) select $1, $2::timestamp from d"
    " on conflict (RoomNo) do update set EndedAt=greatest(T_RoomStayEnd.EndedAt, excluded.EndedAt)"
    " returning 1),"
    " c as (update T_Room set LastCheckInTime=null where RoomNo=$1"
    " and LastCheckInTime <= $2::timestamp and exists(select 1 from d) returning 1)"
    " select (select count(*) from d)";
constexpr const char* AddRoomOnce =
    "with d as (insert into T_RecordDelivery(Token) values($3) on conflict do nothing returning 1)"
    " insert into T_Room(RoomNo, LastCheckInTime) select $1::text, $2::timestamp from d";
constexpr const char* AddIssueCardRecordOnce =
    "with d as (insert into T_RecordDelivery(Token) values($1) on conflict do nothing returning 1)"
    " insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime,"
    " CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)"
    " select $2::text, $3::text, $4::text, $5::integer, $6::timestamp, $7::timestamp,"
    " $8::timestamp, $9::boolean, $10::text, $11::timestamp from d";

constexpr const char* SelectLatestIssueCardRecord =
    "select RegisterId, CardNo, RoomNo, to_char(CheckOutTime, 'YYYY-MM-DD HH24:MI:SS.MS'),"
    " GuestName from T_IssueCardRecord where CardNo=$1"
    " and ($2::text='' or right(RoomNo, length($2::text))=$2::text)"
    " order by OpratingTime desc nulls last limit 1";

// No outbox holds a write back this long.
constexpr const char* ForgetDeliveries =
    "delete from T_RecordDelivery where DeliveredAt < now() - interval '90 days'";

TDateTime ReadTime(const PgResult& result) {
    if (result.IsNull(0, 0))
        return 0;
    const std::string text = result.Value(0, 0);
    if (const auto t = ReadRecordTime(text))
        return *t;
    throw RecordStoreError("'" + OneLine(text) + "' is not a valid date and time", false);
}

} // namespace

PostgresRecordStore::PostgresRecordStore(std::string connectionText, PgLimits limits,
                                         int interruptFd)
    : connection_(std::move(connectionText), limits, interruptFd) {}

void PostgresRecordStore::Connect() {
    connection_.Connect();
    // A desk that stops half-way (a suspended computer) must not keep a
    // room locked for the others.
    connection_.Exec("set idle_in_transaction_session_timeout = '10s'");
    MakeTables(connection_);
}

PgConnection& PostgresRecordStore::Ready() {
    if (!connection_.IsOpen())
        Connect();
    return connection_;
}

void PostgresRecordStore::MakeTables(PgConnection& c) {
    PgConnection::Transaction transaction(c);
    c.Exec("select pg_advisory_xact_lock($1::integer, 0)", {PostgresRecordStore::LockClass});
    c.Exec(CreateRoomTable);
    c.Exec(CreateIssueCardRecordTable);
    c.Exec(CreateDeliveryTable);
    c.Exec(CreateStayEndTable);
    c.Exec(CreateDeliveryIndex);
    transaction.Commit();
}

void PostgresRecordStore::LockRoom(PgConnection& c, const std::string& RoomNo) {
    c.Exec(LockRoomStatement, {PostgresRecordStore::LockClass, RoomNo});
}

TDateTime PostgresRecordStore::GetLastCheckInTime(const std::string& RoomNo) {
    const PgResult result = Ready().Exec(SelectLastCheckInTime, {RoomNo});
    return result.Rows() == 0 ? 0 : ReadTime(result);
}

RoomStart PostgresRecordStore::GetOrAddLastCheckInTime(const std::string& RoomNo,
                                                       TDateTime LastCheckInTime) {
    PgConnection& c = Ready();
    // Most copies find their room: a plain read then, without the lock.
    if (const PgResult stored = c.Exec(SelectLastCheckInTime, {RoomNo}); stored.Rows() > 0)
        if (const TDateTime t = ReadTime(stored); t != 0)
            return {t, false};
    const auto results =
        c.InTransaction({{LockRoomStatement, {LockClass, RoomNo}},
                         {GetOrAddRoom, {RoomNo, RecordTimeText(LastCheckInTime)}}});
    const PgResult& held = results[1];
    if (held.Value(0, 1) == "1")
        return {LastCheckInTime, true};
    if (held.IsNull(0, 0))
        return {LastCheckInTime, false};
    return {ReadTime(held), false};
}

WriteOutcome PostgresRecordStore::Apply(const RecordWrite& w) {
    PgConnection& c = Ready();
    const std::string token = w.Token.empty() ? NewToken() : w.Token;
    const std::string start = RecordTimeText(w.LastCheckInTime);
    WriteOutcome outcome;
    switch (w.What) {
    case RecordWrite::Kind::SetLastCheckInTime: {
        const auto results = c.InTransaction(
            {{LockRoomStatement, {LockClass, w.RoomNo}}, {SetRoomOnce, {w.RoomNo, start, token}}});
        outcome.Duplicate = results[1].Value(0, 0) == "0";
        outcome.RoomAdded = results[1].Value(0, 1) == "1";
        break;
    }
    case RecordWrite::Kind::AddRoom: {
        const auto results = c.InTransaction(
            {{LockRoomStatement, {LockClass, w.RoomNo}}, {AddRoomOnce, {w.RoomNo, start, token}}});
        outcome.RoomAdded = results[1].Affected() == 1;
        outcome.Duplicate = !outcome.RoomAdded;
        break;
    }
    case RecordWrite::Kind::GetOrAddRoom: {
        const RoomStart held = GetOrAddLastCheckInTime(w.RoomNo, w.LastCheckInTime);
        outcome.RoomAdded = held.Added;
        outcome.RoomStart = held.Start;
        break;
    }
    case RecordWrite::Kind::EndStay: {
        const auto results = c.InTransaction(
            {{LockRoomStatement, {LockClass, w.RoomNo}}, {EndStayOnce, {w.RoomNo, start, token}}});
        outcome.Duplicate = results[1].Value(0, 0) == "0";
        break;
    }
    case RecordWrite::Kind::AddIssueCardRecord: {
        const PgResult inserted =
            c.Exec(AddIssueCardRecordOnce,
                   {token, w.RegisterId, w.CardNo, w.RoomNo, std::to_string(w.CardType), start,
                    RecordTimeText(w.CheckInTime), RecordTimeText(w.CheckOutTime),
                    w.IsCopy ? "true" : "false", w.GuestName, RecordTimeText(w.OpratingTime)});
        outcome.Duplicate = inserted.Affected() == 0;
        break;
    }
    }
    return outcome;
}

std::optional<IssueCardRecord>
PostgresRecordStore::LatestIssueCardRecord(const std::string& CardNo, const std::string& RoomCode) {
    const PgResult found = Ready().Exec(SelectLatestIssueCardRecord, {CardNo, RoomCode});
    if (found.Rows() == 0)
        return std::nullopt;
    IssueCardRecord record;
    record.RegisterId = found.Value(0, 0);
    record.CardNo = found.Value(0, 1);
    record.RoomNo = found.Value(0, 2);
    if (!found.IsNull(0, 3))
        record.CheckOutTime = ReadRecordTime(found.Value(0, 3)).value_or(0);
    record.GuestName = found.Value(0, 4);
    return record;
}

void PostgresRecordStore::ForgetOldDeliveries() {
    Ready().Exec(ForgetDeliveries);
}

std::string PostgresRecordStore::NewToken() {
    static thread_local std::random_device random;
    char text[33];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", random(), random(), random(), random());
    return text;
}

} // namespace keyvane
