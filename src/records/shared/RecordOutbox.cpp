/*
 * Keeps a desk's queue of writes that wait for the shared store, and its copy of room starts, in a
 * local SQLite file that Database opens on first use. Push appends a write as a row whose Id fixes
 * the delivery order. Front reads the lowest Id, and Remove deletes it only once the caller is
 * done with it, so a crash between the two delivers the same token again. The RoomCopy table holds
 * one start per room: CopyRoomStarts replaces starts and CopiedRoomStart reads them. Every public
 * method takes mutex_ before it touches the file.
 */
#include "records/shared/RecordOutbox.h"

#include "records/IssueCardRecordColumns.h"
#include "records/SqliteDatabase.h"

#include <sqlite3.h>

#include <utility>

namespace keyvane {
namespace {

// A queued write: its kind and token, and the issue record's columns (a
// room write leaves all but RoomNo and LastCheckInTime empty).
const std::string& CreateOutbox() {
    // Desk and Note are not in this statement: Database adds them with alter table, so a new file
    // and an earlier version's file end up with the same columns.
    static const std::string sql =
        "create table if not exists Outbox(Id integer primary key, Kind text not null, "
        "Token text not null, " +
        SqliteIssueCardColumns() +
        ", QueuedAt text not null default (strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')))";
    return sql;
}
// An issue intent's desk and request (or outcome), added to an outbox
// file of an earlier version when it is opened.
constexpr const char* IntentColumns[] = {"Desk", "Note"};

bool HasColumn(SqliteDatabase& db, const char* column) {
    SqliteStatement query(db, "select 1 from pragma_table_info('Outbox') where name=:Name");
    query.BindText(":Name", column);
    return query.Step();
}

// RoomNo is the primary key, so the upsert in CopyRoomStarts replaces a room's start instead of
// adding a second row.
constexpr const char* CreateRoomCopy =
    "create table if not exists RoomCopy(RoomNo text primary key, LastCheckInTime text not null)";

// The value list binds every column by name, so BindIssueCardRecord and the BindText calls in Push
// can fill the same names.
const std::string& InsertEntry() {
    static const std::string sql =
        "insert into Outbox(Kind, Token, Desk, Note, " + IssueCardColumnNames() +
        ") values(:Kind, :Token, :Desk, :Note, " + IssueCardColumnNames(":") + ")";
    return sql;
}
// A new integer primary key is placed above every Id present, so the lowest Id is the oldest write
// still queued.
const std::string& SelectFront() {
    static const std::string sql = "select Id, Kind, Token, Desk, Note, " + IssueCardColumnNames() +
                                   " from Outbox order by Id limit 1";
    return sql;
}
// Only intent rows, in push order, so a close is read after the open it belongs to.
const std::string& SelectIntents() {
    static const std::string sql = "select Id, Kind, Token, Desk, Note, " + IssueCardColumnNames() +
                                   " from Outbox where Kind in ('OpenIntent', 'CloseIntent')"
                                   " order by Id";
    return sql;
}

// These texts are what the Kind column stores; renaming one makes queued rows of the old name
// unreadable, because KindOf throws for them.
constexpr std::pair<RecordWrite::Kind, const char*> KindNames[] = {
    {RecordWrite::Kind::SetLastCheckInTime, "SetLastCheckInTime"},
    {RecordWrite::Kind::AddRoom, "AddRoom"},
    {RecordWrite::Kind::GetOrAddRoom, "GetOrAddRoom"},
    {RecordWrite::Kind::AddIssueCardRecord, "AddIssueCardRecord"},
    {RecordWrite::Kind::EndStay, "EndStay"},
    {RecordWrite::Kind::OpenIntent, "OpenIntent"},
    {RecordWrite::Kind::CloseIntent, "CloseIntent"},
};

// Throws for a kind missing from KindNames, before anything is inserted.
const char* NameOf(RecordWrite::Kind kind) {
    for (const auto& [k, name] : KindNames)
        if (k == kind)
            return name;
    throw SqliteError("unknown kind of write");
}

// Throws for a stored name missing from KindNames, which makes Front or QueuedIntents throw for
// that row.
RecordWrite::Kind KindOf(const std::string& name) {
    for (const auto& [k, n] : KindNames)
        if (name == n)
            return k;
    throw SqliteError("unknown kind of queued write: " + name);
}

// The column indices follow the select lists of SelectFront and SelectIntents: Id, Kind, Token,
// Desk, Note, then the issue record's columns from 5.
RecordOutbox::Entry ReadEntry(const SqliteStatement& row) {
    RecordOutbox::Entry e;
    e.Id = row.Integer(0);
    e.Write.What = KindOf(row.Text(1));
    e.Write.Token = row.Text(2);
    e.Write.Desk = row.Text(3);
    e.Write.Note = row.Text(4);
    ReadIssueCardRecord(row, 5, e.Write);
    return e;
}

} // namespace

RecordOutbox::RecordOutbox(std::string path) : Path(std::move(path)) {}

RecordOutbox::~RecordOutbox() = default;

// db_ is set only after every step succeeds, so a failure leaves it empty and the next call tries
// to open the file again.
SqliteDatabase& RecordOutbox::Database() {
    if (!db_) {
        auto db = std::make_unique<SqliteDatabase>(Path);
        // Waits up to 5000 ms for a lock held by another connection to the file before a statement
        // fails as busy.
        sqlite3_busy_timeout(db->Get(), 5000);
        db->Exec("pragma journal_mode=WAL");
        db->Exec(CreateOutbox().c_str());
        // An earlier version's file gets any of Desk and Note that it lacks, as text columns.
        for (const char* column : IntentColumns)
            if (!HasColumn(*db, column))
                db->Exec(
                    ("alter table Outbox add column " + std::string(column) + " text").c_str());
        db->Exec(CreateRoomCopy);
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
    insert.BindText(":Desk", w.Desk);
    insert.BindText(":Note", w.Note);
    BindIssueCardRecord(insert, w);
    // Runs without an explicit transaction, so the insert commits when this step completes.
    insert.Step();
}

std::optional<RecordOutbox::Entry> RecordOutbox::Front() {
    std::lock_guard lock(mutex_);
    SqliteStatement query(Database(), SelectFront().c_str());
    if (!query.Step())
        return std::nullopt;
    return ReadEntry(query);
}

std::vector<RecordOutbox::Entry> RecordOutbox::QueuedIntents() {
    std::lock_guard lock(mutex_);
    SqliteStatement query(Database(), SelectIntents().c_str());
    std::vector<Entry> entries;
    while (query.Step())
        entries.push_back(ReadEntry(query));
    return entries;
}

// A removal whose row is already gone changes nothing.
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
    return query.Integer(0);
}

// Only issue records whose name is not yet blank are counted, so running it twice over the same
// date returns 0 the second time.
std::int64_t RecordOutbox::ForgetGuests(TDateTime before) {
    std::lock_guard lock(mutex_);
    SqliteDatabase& db = Database();
    const std::string sql =
        "update Outbox set GuestName='' where Kind='AddIssueCardRecord' and GuestName<>'' and " +
        SqliteStayOverBefore();
    SqliteStatement update(db, sql.c_str());
    update.BindDateTime(":Before", before);
    update.Step();
    // Changes reports the rows that the update changed.
    return db.Changes();
}

void RecordOutbox::CopyRoomStarts(const std::map<std::string, TDateTime>& starts) {
    std::lock_guard lock(mutex_);
    SqliteDatabase& db = Database();
    // A copy of what the shared store holds: a copy lost in a power cut is
    // only a copy.
    db.Exec("pragma synchronous=NORMAL");
    // The whole map is saved in one transaction: all its rooms or none of them.
    SqliteTransaction transaction(db);
    for (const auto& [room, start] : starts) {
        SqliteStatement upsert(db, "insert into RoomCopy(RoomNo, LastCheckInTime) "
                                   "values(:RoomNo, :LastCheckInTime) on conflict(RoomNo) do "
                                   "update set LastCheckInTime=excluded.LastCheckInTime");
        upsert.BindText(":RoomNo", room);
        // A start of 0 is stored like any other; the reader decides what it means.
        upsert.BindDateTime(":LastCheckInTime", start);
        upsert.Step();
    }
    transaction.Commit();
}

// nullopt only when the room has no row; a stored 0 comes back as 0.
std::optional<TDateTime> RecordOutbox::CopiedRoomStart(const std::string& RoomNo) {
    std::lock_guard lock(mutex_);
    SqliteStatement query(Database(), "select LastCheckInTime from RoomCopy where RoomNo=:RoomNo");
    query.BindText(":RoomNo", RoomNo);
    if (!query.Step())
        return std::nullopt;
    return query.DateTime(0);
}

} // namespace keyvane
