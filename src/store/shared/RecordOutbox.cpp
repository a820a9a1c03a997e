/*
 * Keeps a SQLite file of writes still to be delivered to the shared store, beside a copy of each
 * room's start. Database opens the file and makes its tables on first use, under the same mutex
 * each public method holds. Push appends a write. Front returns the one with the lowest Id, and
 * Remove deletes it by that Id once it is delivered, so writes leave in the order they were
 * pushed. CopyRoomStarts and CopiedRoomStart keep and read the room copy.
 */
#include "store/shared/RecordOutbox.h"

#include "store/IssueCardRecordColumns.h"
#include "store/SqliteDatabase.h"

#include <sqlite3.h>

#include <utility>

namespace keyvane {
namespace {

// A queued write: its kind and token, and the issue record's columns (a
// room write leaves all but RoomNo and LastCheckInTime empty).
const std::string& CreateOutbox() {
    // Built once on the first call, from the same column list the insert and the select use, so
    // the three stay in step.
    static const std::string sql =
        "create table if not exists Outbox(Id integer primary key, Kind text not null, "
        "Token text not null, " +
        SqliteIssueCardColumns() +
        ", QueuedAt text not null default (strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')))";
    return sql;
}
constexpr const char* CreateRoomCopy =
    "create table if not exists RoomCopy(RoomNo text primary key, LastCheckInTime text not null)";

const std::string& InsertEntry() {
    static const std::string sql = "insert into Outbox(Kind, Token, " + IssueCardColumnNames() +
                                   ") values(:Kind, :Token, " + IssueCardColumnNames(":") + ")";
    return sql;
}
const std::string& SelectFront() {
    static const std::string sql =
        "select Id, Kind, Token, " + IssueCardColumnNames() + " from Outbox order by Id limit 1";
    return sql;
}

// These names are what the Kind column stores: a queued row whose name is no longer listed here
// makes KindOf throw, and with it Front.
constexpr std::pair<RecordWrite::Kind, const char*> KindNames[] = {
    {RecordWrite::Kind::SetLastCheckInTime, "SetLastCheckInTime"},
    {RecordWrite::Kind::AddRoom, "AddRoom"},
    {RecordWrite::Kind::GetOrAddRoom, "GetOrAddRoom"},
    {RecordWrite::Kind::AddIssueCardRecord, "AddIssueCardRecord"},
    {RecordWrite::Kind::EndStay, "EndStay"},
};

const char* NameOf(RecordWrite::Kind kind) {
    for (const auto& [k, name] : KindNames)
        if (k == kind)
            return name;
    throw SqliteError("unknown kind of write");
}

RecordWrite::Kind KindOf(const std::string& name) {
    for (const auto& [k, n] : KindNames)
        if (name == n)
            return k;
    throw SqliteError("unknown kind of queued write: " + name);
}

} // namespace

RecordOutbox::RecordOutbox(std::string path) : Path(std::move(path)) {}

RecordOutbox::~RecordOutbox() = default;

SqliteDatabase& RecordOutbox::Database() {
    if (!db_) {
        auto db = std::make_unique<SqliteDatabase>(Path);
        // Waits up to 5000 ms for another connection's lock on the file before a statement fails
        // as busy.
        sqlite3_busy_timeout(db->Get(), 5000);
        db->Exec("pragma journal_mode=WAL");
        db->Exec(CreateOutbox().c_str());
        db->Exec(CreateRoomCopy);
        // Stored only once every step has run, so if one throws, db_ stays empty and the next call
        // tries again.
        db_ = std::move(db);
    }
    return *db_;
}

void RecordOutbox::Push(const RecordWrite& w) {
    std::lock_guard lock(mutex_);
    SqliteDatabase& db = Database();
    // A queued write must outlive a power cut: synced at its commit.
    db.Exec("pragma synchronous=FULL");
    SqliteStatement insert(db, InsertEntry().c_str());
    insert.BindText(":Kind", NameOf(w.What));
    insert.BindText(":Token", w.Token);
    BindIssueCardRecord(insert, w);
    insert.Step();
}

std::optional<RecordOutbox::Entry> RecordOutbox::Front() {
    std::lock_guard lock(mutex_);
    SqliteStatement query(Database(), SelectFront().c_str());
    if (!query.Step())
        return std::nullopt;
    Entry e;
    e.Id = query.Integer(0);
    e.Write.What = KindOf(query.Text(1));
    e.Write.Token = query.Text(2);
    // The issue columns start at column 3, after Id, Kind and Token in the select.
    ReadIssueCardRecord(query, 3, e.Write);
    return e;
}

void RecordOutbox::Remove(std::int64_t id) {
    std::lock_guard lock(mutex_);
    SqliteDatabase& db = Database();
    // Not synced: a removal lost in a power cut only delivers the write
    // again, and the shared store knows its token.
    db.Exec("pragma synchronous=NORMAL");
    SqliteStatement remove(db, "delete from Outbox where Id=:Id");
    remove.BindInteger(":Id", id);
    remove.Step();
}

std::int64_t RecordOutbox::Size() {
    std::lock_guard lock(mutex_);
    SqliteStatement query(Database(), "select count(*) from Outbox");
    query.Step();
    // Counts every queued row, including one already returned by Front but not yet removed.
    return query.Integer(0);
}

void RecordOutbox::CopyRoomStarts(const std::map<std::string, TDateTime>& starts) {
    std::lock_guard lock(mutex_);
    SqliteDatabase& db = Database();
    // A copy of what the shared store holds: a copy lost in a power cut is
    // only a copy.
    db.Exec("pragma synchronous=NORMAL");
    // All rooms of the map are upserted in one transaction, so the copy takes all of them or none.
    SqliteTransaction transaction(db);
    for (const auto& [room, start] : starts) {
        // An existing room's start is replaced by the new one, even when the new one is earlier.
        SqliteStatement upsert(db, "insert into RoomCopy(RoomNo, LastCheckInTime) "
                                   "values(:RoomNo, :LastCheckInTime) on conflict(RoomNo) do "
                                   "update set LastCheckInTime=excluded.LastCheckInTime");
        upsert.BindText(":RoomNo", room);
        upsert.BindDateTime(":LastCheckInTime", start);
        upsert.Step();
    }
    transaction.Commit();
}

std::optional<TDateTime> RecordOutbox::CopiedRoomStart(const std::string& RoomNo) {
    std::lock_guard lock(mutex_);
    SqliteStatement query(Database(), "select LastCheckInTime from RoomCopy where RoomNo=:RoomNo");
    query.BindText(":RoomNo", RoomNo);
    // A room never copied gives no value; a copied one gives whatever DateTime reads from its
    // stored text.
    if (!query.Step())
        return std::nullopt;
    return query.DateTime(0);
}

} // namespace keyvane
