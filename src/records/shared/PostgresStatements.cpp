/*
 * Builds once per process every SQL text the PostgreSQL store sends: the creation statements with
 * their row rules, the room, delivery and intent statements, guest forgetting and the migration
 * copy. The issue record's column list, types, parameter casts and values all come from
 * IssueCardRecordColumns, so the table, its inserts and IssueCardRecordValues share one column
 * order. Each value is a numbered $n parameter cast to its column's type, never pasted in. Each
 * write that must happen once starts from the delivery CTE, which inserts the token and yields a
 * row only when the token is new, and takes its work only from that row.
 */
#include "records/shared/PostgresStatements.h"

#include "records/IssueCardRecordColumns.h"
#include "records/RecordTime.h"
#include "records/shared/StoredText.h"

#include <iterator>
#include <type_traits>
#include <variant>

namespace keyvane {
namespace {

// A column's type when the store makes the table, and the cast of its
// parameter.
const char* ColumnType(ColumnKind kind) {
    // Text columns become text, Integer integer, DateTime timestamp(3) and Flag boolean.
    switch (kind) {
    case ColumnKind::Text:
        return "text";
    case ColumnKind::Integer:
        return "integer";
    case ColumnKind::DateTime:
        return "timestamp(3)";
    case ColumnKind::Flag:
        return "boolean";
    }
    // A kind outside the four gives an empty type.
    return "";
}

const char* Cast(ColumnKind kind) {
    // Parameters are cast to plain timestamp and the timestamp(3) column rounds the stored value
    // to milliseconds.
    return kind == ColumnKind::DateTime ? "timestamp" : ColumnType(kind);
}

// For columns A (Text) and B (DateTime) this gives "A text, B timestamp(3)".
std::string ColumnDefinitions() {
    std::string columns;
    for (const IssueCardColumn& c : IssueCardRecordColumns) {
        if (!columns.empty())
            columns += ", ";
        columns.append(c.Name).append(" ").append(ColumnType(c.Kind()));
    }
    return columns;
}

// "$n::text, $n+1::text, ...": the issue record's values from parameter n on.
std::string Placeholders(int first) {
    // For columns of kinds Text, Integer, DateTime and first = 2 this gives "$2::text,
    // $3::integer, $4::timestamp".
    std::string list;
    int n = first;
    for (const IssueCardColumn& c : IssueCardRecordColumns) {
        if (!list.empty())
            list += ", ";
        list += "$" + std::to_string(n++) + "::" + Cast(c.Kind());
    }
    return list;
}

std::string Lock(const std::string& key) {
    // The two-key transaction-level advisory lock: held until commit or rollback, with LockClass
    // keeping the store's keys apart from other users of advisory locks.
    return std::string("select pg_advisory_xact_lock(") + PostgresStatements::LockClass + ", " +
           key + ")";
}

// How long delivery tokens are kept: longer than any outbox holds a write back.
constexpr const char* DeliveriesKept = "interval '90 days'";
// At least as long as the API keeps a key (HttpApi::IdempotencyKeyLife).
constexpr const char* ClaimsKept = "interval '1 day'";

} // namespace

const PostgresStatements& PostgresStatements::Get() {
    // A local static, so it is built once even when threads make their first call together.
    static const PostgresStatements statements;
    return statements;
}

PostgresStatements::PostgresStatements() {
    const std::string columns = IssueCardColumnNames();

    LockTables = Lock("0");
    LockCopy = Lock("1");
    // hashtext gives a 32-bit integer, the type the second key of the two-key lock needs.
    LockRoom = Lock("hashtext($1)");
    LimitIdleTransactions = "set idle_in_transaction_session_timeout = '10s'";

    CreateRoomTable = "create table if not exists T_Room(RoomNo text primary key, "
                      "LastCheckInTime timestamp(3))";
    CreateIssueCardRecordTable =
        "create table if not exists T_IssueCardRecord(" + ColumnDefinitions() + ")";
    CreateDeliveryTable = "create table if not exists T_RecordDelivery(Token text primary key, "
                          "DeliveredAt timestamptz not null default now())";
    CreateDeliveryIndex = "create index if not exists T_RecordDelivery_DeliveredAt on "
                          "T_RecordDelivery(DeliveredAt)";
    CreateStayEndTable = "create table if not exists T_RoomStayEnd(RoomNo text primary key, "
                         "EndedAt timestamp(3) not null)";
    // True unless the room has an end at or after the start. Example: with EndedAt 12:00 a start
    // of 11:00 is refused and 13:00 goes in.
    const std::string notEnded = "not exists(select 1 from T_RoomStayEnd where RoomNo=$1 and "
                                 "EndedAt >= $2::timestamp)";

    SelectLastCheckInTime = "select to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI:SS.MS') from "
                            "T_Room where RoomNo=$1 limit 1";
    // cur is the row as it was; i inserts a missing room, f fills a null start, both only when no
    // end blocks it. All parts see the same snapshot, so the answer is the old start (null when
    // none) and 1 when a row was inserted.
    GetOrAddRoom = "with cur as (select LastCheckInTime from T_Room where RoomNo=$1 limit 1),"
                   " i as (insert into T_Room(RoomNo, LastCheckInTime) select $1, $2::timestamp"
                   " where not exists(select 1 from cur) and " +
                   notEnded +
                   " returning 1),"
                   " f as (update T_Room set LastCheckInTime=$2::timestamp where RoomNo=$1"
                   " and exists(select 1 from cur where LastCheckInTime is null) and " +
                   notEnded +
                   " returning 1)"
                   " select to_char((select LastCheckInTime from cur), 'YYYY-MM-DD HH24:MI:SS.MS'),"
                   " (select count(*) from i)";
    // d holds one row when the token is new and none when it was recorded before; every statement
    // starting with it does its work only through d.
    const std::string delivery = "with d as (insert into T_RecordDelivery(Token) values($3) on "
                                 "conflict do nothing returning 1)";
    // Replaces the room's start outright; the insert runs only when the update found no row, so
    // one of u and i acts when the token is new.
    SetRoomOnce = delivery + ", ok as (select 1 from d where " + notEnded +
                  "),"
                  " u as (update T_Room set LastCheckInTime=$2::timestamp where RoomNo=$1"
                  " and exists(select 1 from ok) returning 1),"
                  " i as (insert into T_Room(RoomNo, LastCheckInTime) select $1, $2::timestamp"
                  " where exists(select 1 from ok) and not exists(select 1 from u) returning 1)"
                  " select (select count(*) from d), (select count(*) from i)";
    // Moves the start only forward and adds a missing room. The third column is $2 when either
    // acted, else the stored start. Example: stored 10:00, $2 09:00 changes nothing and returns
    // 10:00; a repeated token also returns the stored start.
    SetLaterRoomOnce =
        delivery + ", ok as (select 1 from d where " + notEnded +
        "),"
        " cur as (select LastCheckInTime from T_Room where RoomNo=$1 limit 1),"
        " u as (update T_Room set LastCheckInTime=$2::timestamp where RoomNo=$1"
        " and exists(select 1 from ok)"
        " and (LastCheckInTime is null or LastCheckInTime < $2::timestamp) returning 1),"
        " i as (insert into T_Room(RoomNo, LastCheckInTime) select $1, $2::timestamp"
        " where exists(select 1 from ok) and not exists(select 1 from cur) returning 1)"
        " select (select count(*) from d), (select count(*) from i),"
        " to_char(case when exists(select 1 from u) or exists(select 1 from i) then $2::timestamp"
        " else (select LastCheckInTime from cur) end, 'YYYY-MM-DD HH24:MI:SS.MS')";
    // No end or existing-row check: each new token inserts one room row.
    AddRoomOnce = delivery + " insert into T_Room(RoomNo, LastCheckInTime) select $1::text, "
                             "$2::timestamp from d";
    // e keeps the later of the recorded and new end; c clears the start only when it is at or
    // before the new end. Example: end 12:00 clears a start of 11:00 and keeps one of 13:00.
    EndStayOnce = delivery +
                  ", e as (insert into T_RoomStayEnd(RoomNo, EndedAt) select $1, $2::timestamp"
                  " from d on conflict (RoomNo) do update set"
                  " EndedAt=greatest(T_RoomStayEnd.EndedAt, excluded.EndedAt) returning 1),"
                  " c as (update T_Room set LastCheckInTime=null where RoomNo=$1"
                  " and LastCheckInTime <= $2::timestamp and exists(select 1 from d) returning 1)"
                  " select (select count(*) from d)";
    SelectLatestIssueCardRecord =
        "select RegisterId, CardNo, RoomNo, to_char(CheckOutTime, 'YYYY-MM-DD HH24:MI:SS.MS'),"
        " GuestName from T_IssueCardRecord where CardNo=$1"
        " and ($2::text='' or right(RoomNo, length($2::text))=$2::text)"
        " order by OpratingTime desc nulls last limit 1";
    AddIssueCardRecordOnce = "with d as (insert into T_RecordDelivery(Token) values($1) on "
                             "conflict do nothing returning 1) insert into T_IssueCardRecord(" +
                             columns + ") select " + Placeholders(2) + " from d";
    ForgetDeliveries =
        std::string("delete from T_RecordDelivery where DeliveredAt < now() - ") + DeliveriesKept;
    // PL/pgSQL, whose body is not checked against the table until it runs:
    // an installation's own table that it does not fit fails the call, not
    // the desk's connection. Nothing on the search path but the system's,
    // the table named with its schema; nobody but the owner may call it
    // until granted.
    CreateForgetGuests =
        "do $do$ begin"
        " if to_regprocedure(format('%I.keyvane_forget_guests(timestamp)', current_schema()))"
        " is null then"
        " execute format($create$create function %1$I.keyvane_forget_guests(before timestamp)"
        " returns bigint language plpgsql security definer"
        " set search_path = pg_catalog, pg_temp as $body$"
        " declare forgotten bigint;"
        " begin"
        " update %1$I.T_IssueCardRecord set GuestName = ''"
        " where GuestName <> '' and (OpratingTime is null or OpratingTime < $1)"
        " and (CheckOutTime is null or CheckOutTime < $1);"
        " get diagnostics forgotten = row_count;"
        " return forgotten;"
        " end $body$$create$, current_schema());"
        " execute format('revoke all on function %I.keyvane_forget_guests(timestamp) from public',"
        " current_schema());"
        " end if;"
        " end $do$";
    // Called by its unqualified name, found through the session's search path, whose first schema
    // is where CreateForgetGuests makes it.
    ForgetGuests = "select keyvane_forget_guests($1::timestamp)";

    CreateIntentTable =
        "create table if not exists T_IssueIntent(Token text primary key, RegisterId text,"
        " RoomNo text, CheckInTime timestamp(3), CheckOutTime timestamp(3), Desk text,"
        " Request text, OpenedAt timestamp(3), CardNo text, Outcome text, ClosedAt timestamp(3),"
        " DeskRole text default current_user)";
    // A second open with the same token inserts nothing and affects no row.
    OpenIntent = "insert into T_IssueIntent(Token, RegisterId, RoomNo, CheckInTime, CheckOutTime,"
                 " Desk, Request, OpenedAt) values($1, $2, $3, $4::timestamp, $5::timestamp, $6,"
                 " $7, $8::timestamp) on conflict (Token) do nothing";
    // ClosedAt is set once: a closed intent no longer matches.
    CloseIntent = "update T_IssueIntent set CardNo=$2, Outcome=$3, ClosedAt=$4::timestamp"
                  " where Token=$1 and ClosedAt is null";
    // Times leave the database as text in this one format, with milliseconds.
    const auto time = [](const char* column) {
        return std::string("to_char(") + column + ", 'YYYY-MM-DD HH24:MI:SS.MS')";
    };
    SelectOpenIntents = "select Token, RegisterId, RoomNo, " + time("CheckInTime") + ", " +
                        time("CheckOutTime") + ", Desk, Request, " + time("OpenedAt") +
                        " from T_IssueIntent where ClosedAt is null and Desk=$1"
                        " order by OpenedAt, Token";

    // An update's check sees the row as it is to be; the subquery, the row
    // as it was: closed once, and by its own desk. Rows from before the
    // column (no role) are closed by whichever desk they were opened at.
    IntentRules = {
        {"keyvane_desks_read", "for select using (true)"},
        {"keyvane_desk_opens", "for insert with check (DeskRole = current_user)"},
        {"keyvane_desk_closes",
         "for update using (true) with check ((DeskRole = current_user or DeskRole is null)"
         " and ClosedAt is not null and exists (select 1 from T_IssueIntent o"
         " where o.Token = T_IssueIntent.Token and o.ClosedAt is null))"},
    };
    // Every desk reads and records tokens; a token can be deleted only once it is older than
    // DeliveriesKept, the span ForgetDeliveries uses.
    DeliveryRules = {
        {"keyvane_desks_read", "for select using (true)"},
        {"keyvane_desks_deliver", "for insert with check (true)"},
        {"keyvane_desks_forget",
         std::string("for delete using (DeliveredAt < now() - ") + DeliveriesKept + ")"},
    };
    // A claim goes in under the role making it and is settled only by that role while its status
    // is still 0; an own open claim, or any claim older than ClaimsKept by ClaimedAt, may be
    // deleted.
    IdempotencyRules = {
        {"keyvane_desks_read", "for select using (true)"},
        {"keyvane_desk_claims", "for insert with check (DeskRole = current_user)"},
        {"keyvane_desk_settles",
         "for update using (true) with check (DeskRole = current_user and exists (select 1"
         " from T_HttpIdempotency o where o.IdempotencyKey = T_HttpIdempotency.IdempotencyKey"
         " and o.Status = 0))"},
        {"keyvane_desks_forget",
         std::string("for delete using ((DeskRole = current_user and Status = 0) or ClaimedAt < "
                     "now() - ") +
             ClaimsKept + ")"},
    };
    // Rows from before keep no role: a default given with the column would
    // name the owner in them.
    for (const char* table : {"T_IssueIntent", "T_HttpIdempotency"})
        for (const char* change : {"add column if not exists DeskRole text",
                                   "alter column DeskRole set default current_user"})
            AddDeskRoleColumns.push_back(std::string("alter table ") + table + " " + change);
    // Unlike DeskRole, this default comes with the column, so rows from before take the time of
    // the alter and expire a day after it.
    AddDeskRoleColumns.push_back("alter table T_HttpIdempotency add column if not exists ClaimedAt "
                                 "timestamptz not null default now()");

    // The row-rule statements follow the creation statement, so a table is made together with its
    // rules.
    const auto withRules = [](std::vector<std::string> make, const std::string& table,
                              const std::vector<RowPolicy>& rules) {
        for (std::string& statement : SecureRows(table, rules))
            make.push_back(std::move(statement));
        return make;
    };
    // Each entry gives the object's name, the test for whether it exists and the statements that
    // make it when it does not.
    Tables = {
        {"T_Room", TableThere("t_room"), {CreateRoomTable}},
        {"T_IssueCardRecord", TableThere("t_issuecardrecord"), {CreateIssueCardRecordTable}},
        {"T_RecordDelivery", TableThere("t_recorddelivery"),
         withRules({CreateDeliveryTable}, "T_RecordDelivery", DeliveryRules)},
        {"T_RecordDelivery_DeliveredAt",
         TableThere("t_recorddelivery_deliveredat"),
         {CreateDeliveryIndex}},
        {"T_RoomStayEnd", TableThere("t_roomstayend"), {CreateStayEndTable}},
        {"T_IssueIntent", TableThere("t_issueintent"),
         withRules({CreateIntentTable}, "T_IssueIntent", IntentRules)},
        {"keyvane_forget_guests",
         FunctionThere("keyvane_forget_guests(timestamp)"),
         {CreateForgetGuests}},
    };

    // Moves a start only forward, as SetLaterRoomOnce does, but without a token.
    MoveRoomOn = "update T_Room set LastCheckInTime=$2::timestamp where RoomNo=$1 and "
                 "(LastCheckInTime is null or LastCheckInTime < $2::timestamp)";
    // Adds the room only when no row holds it; an existing start is left alone.
    AddMissingRoom = "insert into T_Room(RoomNo, LastCheckInTime) select $1::text, $2::timestamp "
                     "where not exists (select 1 from T_Room where RoomNo=$1::text)";
    // Dropped at commit, so filling it and copying from it must run in one transaction.
    CreateCopyTable = "create temp table KeyvaneMigration (like T_IssueCardRecord) on commit drop";
    // A row's text tells a null from an empty text.
    const std::string rowText = "row(" + columns + ")::text";
    // Inserts only the surplus of each distinct row. Example: a row twice in the copy and once in
    // the table gives n = 1 and 2 against c = 1, so only the second copy goes in.
    AddMissingRecords = "insert into T_IssueCardRecord(" + columns + ") select " +
                        IssueCardColumnNames("s.") +
                        " from (select m.*, row_number() over (partition by m.k) as n from "
                        "(select *, " +
                        rowText + " as k from KeyvaneMigration) m) s left join (select " + rowText +
                        " as k, count(*) as c from T_IssueCardRecord group by 1) t on t.k = s.k "
                        "where s.n > coalesce(t.c, 0)";
}

std::string PostgresStatements::InsertCopyRows(int rows) {
    // The protocol carries at most 65535 parameters, so rows × columns must stay within that.
    std::string sql = "insert into KeyvaneMigration(" + IssueCardColumnNames() + ") values";
    const int columns = static_cast<int>(std::size(IssueCardRecordColumns));
    for (int r = 0; r < rows; ++r)
        sql += (r == 0 ? "(" : ",(") + Placeholders(1 + r * columns) + ")";
    return sql;
}

std::vector<std::optional<std::string>> IssueCardRecordValues(const RecordWrite& w) {
    std::vector<std::optional<std::string>> values;
    for (const IssueCardColumn& c : IssueCardRecordColumns) {
        // c.Of names the member holding the column: texts go in their stored form, times as
        // RecordTimeText, flags as "true" or "false", and any other value through to_string.
        std::visit(
            [&](auto field) {
                const auto& value = w.*field;
                using Value = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, std::string>)
                    values.emplace_back(ToStoredText(value));
                else if constexpr (std::is_same_v<Value, TDateTime>)
                    values.emplace_back(RecordTimeText(value));
                else if constexpr (std::is_same_v<Value, bool>)
                    values.emplace_back(value ? "true" : "false");
                else
                    values.emplace_back(std::to_string(value));
            },
            c.Of);
    }
    return values;
}

} // namespace keyvane
