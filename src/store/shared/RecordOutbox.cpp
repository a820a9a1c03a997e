#include "store/shared/RecordOutbox.h"

#include "store/RecordTime.h"
#include "store/SqliteDatabase.h"
#include "store/SqliteRecordStore.h"

#include <sqlite3.h>

#include <utility>

namespace keyvane {
namespace {

constexpr const char* CreateOutbox =
    "create table if not exists Outbox(Id integer primary key, Kind text not null, "
    "Token text not null, RoomNo text, LastCheckInTime text, RegisterId text, CardNo text, "
    "CardType integer, CheckInTime text, CheckOutTime text, IsCopy integer, GuestName text, "
    "OpratingTime text, "
    "QueuedAt text not null default (strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')))";
constexpr const char* CreateRoomCopy =
    "create table if not exists RoomCopy(RoomNo text primary key, LastCheckInTime text not null)";

constexpr const char* InsertEntry =
    "insert into Outbox(Kind, Token, RoomNo, LastCheckInTime, RegisterId, CardNo, CardType, "
    "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) values(:Kind, :Token, :RoomNo, "
    ":LastCheckInTime, :RegisterId, :CardNo, :CardType, :CheckInTime, :CheckOutTime, :IsCopy, "
    ":GuestName, :OpratingTime)";
constexpr const char* SelectFront =
    "select Id, Kind, Token, RoomNo, LastCheckInTime, RegisterId, CardNo, CardType, CheckInTime, "
    "CheckOutTime, IsCopy, GuestName, OpratingTime from Outbox order by Id limit 1";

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

SqliteDatabase& RecordOutbox::Ready() {
    if (!db_) {
        auto db = std::make_unique<SqliteDatabase>(Path);
        sqlite3_busy_timeout(db->Get(), 5000);
        db->Exec("pragma journal_mode=WAL");
        db->Exec(CreateOutbox);
        db->Exec(CreateRoomCopy);
        db_ = std::move(db);
    }
    return *db_;
}

void RecordOutbox::Push(const RecordWrite& w) {
    std::lock_guard lock(mutex_);
    SqliteDatabase& db = Ready();
    // A queued write must outlive a power cut: synced at its commit.
    db.Exec("pragma synchronous=FULL");
    SqliteStatement insert(db, InsertEntry);
    insert.BindText(":Kind", NameOf(w.What));
    insert.BindText(":Token", w.Token);
    // A room write's other values go in empty.
    BindIssueCardRecord(insert, w);
    insert.Step();
}

std::optional<RecordOutbox::Entry> RecordOutbox::Front() {
    std::lock_guard lock(mutex_);
    SqliteStatement query(Ready(), SelectFront);
    if (!query.Step())
        return std::nullopt;
    Entry e;
    e.Id = query.Integer(0);
    RecordWrite& w = e.Write;
    w.What = KindOf(query.Text(1));
    w.Token = query.Text(2);
    w.RoomNo = query.Text(3);
    w.LastCheckInTime = query.DateTime(4).value_or(0);
    w.RegisterId = query.Text(5);
    w.CardNo = query.Text(6);
    w.CardType = static_cast<std::int32_t>(query.Integer(7));
    w.CheckInTime = query.DateTime(8).value_or(0);
    w.CheckOutTime = query.DateTime(9).value_or(0);
    w.IsCopy = query.Integer(10) != 0;
    w.GuestName = query.Text(11);
    w.OpratingTime = query.DateTime(12).value_or(0);
    return e;
}

void RecordOutbox::Remove(std::int64_t id) {
    std::lock_guard lock(mutex_);
    SqliteDatabase& db = Ready();
    // Not synced: a removal lost in a power cut only delivers the write
    // again, and the shared store knows its token.
    db.Exec("pragma synchronous=NORMAL");
    SqliteStatement remove(db, "delete from Outbox where Id=:Id");
    remove.BindInteger(":Id", id);
    remove.Step();
}

std::int64_t RecordOutbox::Size() {
    std::lock_guard lock(mutex_);
    SqliteStatement query(Ready(), "select count(*) from Outbox");
    query.Step();
    return query.Integer(0);
}

void RecordOutbox::RememberRooms(const std::map<std::string, TDateTime>& starts) {
    std::lock_guard lock(mutex_);
    SqliteDatabase& db = Ready();
    // A copy of what the shared store holds: a copy lost in a power cut is
    // only a copy.
    db.Exec("pragma synchronous=NORMAL");
    SqliteTransaction transaction(db);
    for (const auto& [room, start] : starts) {
        SqliteStatement upsert(db, "insert into RoomCopy(RoomNo, LastCheckInTime) "
                                   "values(:RoomNo, :LastCheckInTime) on conflict(RoomNo) do "
                                   "update set LastCheckInTime=excluded.LastCheckInTime");
        upsert.BindText(":RoomNo", room);
        upsert.BindDateTime(":LastCheckInTime", start);
        upsert.Step();
    }
    transaction.Commit();
}

std::optional<TDateTime> RecordOutbox::RememberedRoom(const std::string& RoomNo) {
    std::lock_guard lock(mutex_);
    SqliteStatement query(Ready(), "select LastCheckInTime from RoomCopy where RoomNo=:RoomNo");
    query.BindText(":RoomNo", RoomNo);
    if (!query.Step())
        return std::nullopt;
    return query.DateTime(0);
}

} // namespace keyvane
