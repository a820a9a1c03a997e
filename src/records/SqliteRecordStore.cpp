#include "records/SqliteRecordStore.h"

#include "log/LogFile.h"
#include "records/IssueCardRecordColumns.h"
#include "records/SqliteDatabase.h"

#include <sqlite3.h>

#include <poll.h>

#include <algorithm>
#include <limits>

namespace keyvane {
namespace {

// No key on RoomNo: an installation's file may hold a room twice, and the
// store reads such a file as it is.
constexpr const char* CreateRoomTable =
    "create table if not exists T_Room(RoomNo TEXT, LastCheckInTime DATETIME)";

constexpr const char* SelectLastCheckInTime =
    "select LastCheckInTime from T_Room where RoomNo=:RoomNo";
constexpr const char* UpdateLastCheckInTime =
    "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo";
constexpr const char* InsertRoom =
    "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)";
// Writes here run one after another under the desk's gate: no start can
// arrive after the end of its stay, so the end is not kept.
constexpr const char* EndStay = "update T_Room set LastCheckInTime=NULL where RoomNo=:RoomNo";
constexpr const char* SelectLatestIssueCardRecord =
    "select RegisterId, CardNo, RoomNo, CheckOutTime, GuestName from T_IssueCardRecord"
    " where CardNo=:CardNo and (:RoomCode='' or substr(RoomNo, -length(:RoomCode))=:RoomCode)"
    " order by OpratingTime desc, rowid desc limit 1";

const std::string& CreateIssueCardRecordTable() {
    static const std::string sql =
        "create table if not exists T_IssueCardRecord(" + SqliteIssueCardColumns() + ")";
    return sql;
}
// Two lines, the second beginning with a blank.
const std::string& InsertIssueCardRecord() {
    static const std::string sql = "insert into T_IssueCardRecord(" + IssueCardColumnNames() +
                                   ")\n Values(" + IssueCardColumnNames(":") + ")";
    return sql;
}

// Issue intents: beside the issue record, whose table and columns peers
// and keyvane-migrate read as they are. A row is opened before the encoder
// writes a card and closed with the card's number after its read-back; one
// that stays open is a card whose outcome no one saw.
constexpr const char* CreateIntentTable =
    "create table if not exists T_IssueIntent(Token TEXT primary key, RegisterId TEXT,"
    " RoomNo TEXT, CheckInTime DATETIME, CheckOutTime DATETIME, Desk TEXT, Request TEXT,"
    " OpenedAt DATETIME, CardNo TEXT, Outcome TEXT, ClosedAt DATETIME)";
constexpr const char* OpenIntent =
    "insert or ignore into T_IssueIntent(Token, RegisterId, RoomNo, CheckInTime, CheckOutTime,"
    " Desk, Request, OpenedAt) Values(:Token, :RegisterId, :RoomNo, :CheckInTime, :CheckOutTime,"
    " :Desk, :Request, :OpenedAt)";
constexpr const char* CloseIntent =
    "update T_IssueIntent set CardNo=:CardNo, Outcome=:Outcome, ClosedAt=:ClosedAt"
    " where Token=:Token and ClosedAt is null";
constexpr const char* SelectOpenIntents =
    "select Token, RegisterId, RoomNo, CheckInTime, CheckOutTime, Desk, Request, OpenedAt"
    " from T_IssueIntent where ClosedAt is null and Desk=:Desk order by OpenedAt, rowid";
// The HTTP API's idempotency keys, the first outcome under each; made
// when the API first keeps one, so that a desk without the API keeps its
// file as it was. Desk and IntentToken came later: added to a table that
// lacks them, null in the rows it had.
constexpr const char* CreateIdempotencyTable =
    "create table if not exists T_HttpIdempotency(IdempotencyKey TEXT PRIMARY KEY,"
    " BodyHash TEXT, Status INTEGER, Answer TEXT, CreatedAt DATETIME, Desk TEXT,"
    " IntentToken TEXT)";
constexpr const char* IdempotencyColumnsAdded[] = {"Desk", "IntentToken"};
constexpr const char* ForgetOldIdempotencyKeys =
    "delete from T_HttpIdempotency where CreatedAt<:NotBefore";
constexpr const char* SelectIdempotencyKey =
    "select BodyHash, Status, Answer from T_HttpIdempotency where IdempotencyKey=:Key";
constexpr const char* InsertIdempotencyKey =
    "insert into T_HttpIdempotency(IdempotencyKey, BodyHash, Status, Answer, CreatedAt, Desk,"
    " IntentToken) Values(:Key, :BodyHash, :Status, :Answer, :CreatedAt, :Desk, :IntentToken)";
constexpr const char* SettleIdempotencyKeyText =
    "update T_HttpIdempotency set Status=:Status, Answer=:Answer where IdempotencyKey=:Key";
constexpr const char* ForgetIdempotencyKey =
    "delete from T_HttpIdempotency where IdempotencyKey=:Key";
constexpr const char* SelectClaimedIdempotencyKeys =
    "select IdempotencyKey, BodyHash, Answer, coalesce(IntentToken, '') from T_HttpIdempotency"
    " where Status=0 and Desk=:Desk and CreatedAt>=:NotBefore order by CreatedAt, rowid";
constexpr const char* SelectIntent =
    "select ClosedAt is not null, coalesce(Outcome, ''), coalesce(CardNo, '') from T_IssueIntent"
    " where Token=:Token";

void MakeIdempotencyTable(SqliteDatabase& db) {
    db.Exec(CreateIdempotencyTable);
    for (const char* column : IdempotencyColumnsAdded) {
        SqliteStatement has(
            db, "select 1 from pragma_table_info('T_HttpIdempotency') where name=:Name");
        has.BindText(":Name", column);
        if (!has.Step())
            db.Exec(("alter table T_HttpIdempotency add column " + std::string(column) + " TEXT")
                        .c_str());
    }
}

// Busy only while another process (a backup, a report) holds the write lock.
constexpr int BusyTimeoutMs = 5000;
// Records forgotten in one transaction: a card's write waits for no more.
constexpr int ForgetStep = 500;

// The first row's time; no row gives nothing, a row without a time gives 0.
std::optional<TDateTime> FirstRow(SqliteDatabase& db, const std::string& RoomNo) {
    SqliteStatement query(db, SelectLastCheckInTime);
    query.BindText(":RoomNo", RoomNo);
    if (!query.Step())
        return std::nullopt;
    return query.DateTime(0).value_or(0);
}

void Insert(SqliteDatabase& db, const std::string& RoomNo, TDateTime LastCheckInTime) {
    SqliteStatement query(db, InsertRoom);
    query.BindText(":RoomNo", RoomNo);
    query.BindDateTime(":LastCheckInTime", LastCheckInTime);
    query.Step();
}

std::int64_t Update(SqliteDatabase& db, const std::string& RoomNo, TDateTime LastCheckInTime) {
    SqliteStatement query(db, UpdateLastCheckInTime);
    query.BindDateTime(":LastCheckInTime", LastCheckInTime);
    query.BindText(":RoomNo", RoomNo);
    query.Step();
    return db.Changes();
}

} // namespace

SqliteRecordStore::SqliteRecordStore(TLogFile& log, std::string databasePath)
    : DatabasePath(std::move(databasePath)), log_(log) {
    Open();
}

SqliteRecordStore::~SqliteRecordStore() = default;

void SqliteRecordStore::Open() {
    try {
        auto db = std::make_unique<SqliteDatabase>(DatabasePath);
        sqlite3_busy_timeout(db->Get(), BusyTimeoutMs);
        // A write-ahead log synced at each commit keeps every committed record
        // through a power cut and lets other processes read while we write.
        db->Exec("pragma journal_mode=WAL");
        db->Exec("pragma synchronous=FULL");
        // Only missing tables are made; an installation's own tables are
        // used as they are.
        db->Exec(CreateRoomTable);
        db->Exec(CreateIssueCardRecordTable().c_str());
        db->Exec(CreateIntentTable);
        db_ = std::move(db);
    } catch (const std::exception& e) {
        openError_ = e.what();
        log_.WriteLog(openError_);
    }
}

SqliteDatabase& SqliteRecordStore::Database() {
    if (db_) {
        // A database file deleted or moved away while we run would take
        // every later record with it into the unlinked file: start afresh
        // at the path instead.
        int moved = 0;
        if (sqlite3_file_control(db_->Get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
            moved) {
            log_.WriteLog("数据库文件已不在原处，重新打开: " + DatabasePath);
            db_.reset();
            Open();
        }
    }
    if (!db_)
        throw SqliteError(openError_);
    return *db_;
}

std::int64_t SqliteRecordStore::ForgetGuests(TDateTime before, int cancelFd) {
    // A connection of its own, so that the cards' one serves on meanwhile;
    // in steps along the rows, each its own short transaction.
    SqliteDatabase db(DatabasePath);
    sqlite3_busy_timeout(db.Get(), BusyTimeoutMs);
    const std::string sql = "update T_IssueCardRecord set GuestName='' where rowid in (select rowid"
                            " from T_IssueCardRecord where rowid>:After and GuestName<>'' and " +
                            SqliteStayOverBefore() + " order by rowid limit " +
                            std::to_string(ForgetStep) + ") returning rowid";
    std::int64_t after = std::numeric_limits<std::int64_t>::min(), forgotten = 0;
    for (;;) {
        SqliteStatement step(db, sql.c_str());
        step.BindInteger(":After", after);
        step.BindDateTime(":Before", before);
        int changed = 0;
        while (step.Step()) {
            ++changed;
            after = std::max(after, step.Integer(0));
        }
        forgotten += changed;
        pollfd cancel{cancelFd, POLLIN, 0};
        if (changed < ForgetStep || (cancelFd >= 0 && ::poll(&cancel, 1, 0) > 0))
            return forgotten;
    }
}

TDateTime SqliteRecordStore::GetLastCheckInTime(const std::string& RoomNo) {
    return FirstRow(Database(), RoomNo).value_or(0);
}

RoomStart SqliteRecordStore::GetOrAddLastCheckInTime(const std::string& RoomNo,
                                                     TDateTime LastCheckInTime) {
    SqliteDatabase& db = Database();
    // Most copies find their room: that look-up reads past another
    // process's write lock, as a plain read does.
    if (const auto stored = FirstRow(db, RoomNo); stored && *stored != 0)
        return {*stored, false};

    SqliteTransaction transaction(db);
    RoomStart result{LastCheckInTime, false};
    if (const auto stored = FirstRow(db, RoomNo)) {
        if (*stored != 0)
            result.Start = *stored;
        else
            Update(db, RoomNo, LastCheckInTime); // a row without a time gets this one
    } else {
        Insert(db, RoomNo, LastCheckInTime);
        result.Added = true;
    }
    transaction.Commit();
    return result;
}

WriteOutcome SqliteRecordStore::Apply(const RecordWrite& w) {
    SqliteDatabase& db = Database();
    WriteOutcome outcome;
    switch (w.What) {
    case RecordWrite::Kind::SetLastCheckInTime: {
        SqliteTransaction transaction(db);
        if (Update(db, w.RoomNo, w.LastCheckInTime) == 0) {
            Insert(db, w.RoomNo, w.LastCheckInTime);
            outcome.RoomAdded = true;
        }
        transaction.Commit();
        break;
    }
    case RecordWrite::Kind::AddRoom:
        Insert(db, w.RoomNo, w.LastCheckInTime);
        outcome.RoomAdded = true;
        break;
    case RecordWrite::Kind::GetOrAddRoom: {
        const RoomStart start = GetOrAddLastCheckInTime(w.RoomNo, w.LastCheckInTime);
        outcome.RoomAdded = start.Added;
        outcome.RoomStart = start.Start;
        break;
    }
    case RecordWrite::Kind::EndStay: {
        SqliteStatement query(db, EndStay);
        query.BindText(":RoomNo", w.RoomNo);
        query.Step();
        break;
    }
    case RecordWrite::Kind::AddIssueCardRecord: {
        SqliteStatement query(db, InsertIssueCardRecord().c_str());
        BindIssueCardRecord(query, w);
        query.Step();
        break;
    }
    case RecordWrite::Kind::OpenIntent: {
        SqliteStatement query(db, OpenIntent);
        query.BindText(":Token", w.Token);
        query.BindText(":RegisterId", w.RegisterId);
        query.BindText(":RoomNo", w.RoomNo);
        query.BindDateTime(":CheckInTime", w.CheckInTime);
        query.BindDateTime(":CheckOutTime", w.CheckOutTime);
        query.BindText(":Desk", w.Desk);
        query.BindText(":Request", w.Note);
        query.BindDateTime(":OpenedAt", w.OpratingTime);
        query.Step();
        outcome.Duplicate = db.Changes() == 0;
        break;
    }
    case RecordWrite::Kind::CloseIntent: {
        SqliteStatement query(db, CloseIntent);
        query.BindText(":CardNo", w.CardNo);
        query.BindText(":Outcome", w.Note);
        query.BindDateTime(":ClosedAt", w.OpratingTime);
        query.BindText(":Token", w.Token);
        query.Step();
        outcome.Duplicate = db.Changes() == 0;
        break;
    }
    }
    return outcome;
}

std::optional<IssueCardRecord>
SqliteRecordStore::LatestIssueCardRecord(const std::string& CardNo, const std::string& RoomCode) {
    SqliteStatement query(Database(), SelectLatestIssueCardRecord);
    query.BindText(":CardNo", CardNo);
    query.BindText(":RoomCode", RoomCode);
    if (!query.Step())
        return std::nullopt;
    IssueCardRecord record;
    record.RegisterId = query.Text(0);
    record.CardNo = query.Text(1);
    record.RoomNo = query.Text(2);
    record.CheckOutTime = query.DateTime(3).value_or(0);
    record.GuestName = query.Text(4);
    return record;
}

std::vector<IssueIntent> SqliteRecordStore::OpenIntents(const std::string& Desk) {
    SqliteStatement query(Database(), SelectOpenIntents);
    query.BindText(":Desk", Desk);
    std::vector<IssueIntent> intents;
    while (query.Step()) {
        IssueIntent intent;
        intent.Token = query.Text(0);
        intent.RegisterId = query.Text(1);
        intent.RoomNo = query.Text(2);
        intent.CheckInTime = query.DateTime(3).value_or(0);
        intent.CheckOutTime = query.DateTime(4).value_or(0);
        intent.Desk = query.Text(5);
        intent.Request = query.Text(6);
        intent.OpenedAt = query.DateTime(7).value_or(0);
        intents.push_back(std::move(intent));
    }
    return intents;
}

std::optional<IdempotentOutcome>
SqliteRecordStore::ClaimIdempotencyKey(const std::string& key, const IdempotentOutcome& claim,
                                       TDateTime now, TDateTime notBefore,
                                       const IdempotencyClaimant& by) {
    SqliteDatabase& db = Database();
    MakeIdempotencyTable(db);
    SqliteTransaction transaction(db);
    {
        SqliteStatement forget(db, ForgetOldIdempotencyKeys);
        forget.BindDateTime(":NotBefore", notBefore);
        forget.Step();
    }
    SqliteStatement query(db, SelectIdempotencyKey);
    query.BindText(":Key", key);
    if (query.Step())
        return IdempotentOutcome{query.Text(0), static_cast<int>(query.Integer(1)), query.Text(2)};
    SqliteStatement insert(db, InsertIdempotencyKey);
    insert.BindText(":Key", key);
    insert.BindText(":BodyHash", claim.BodyHash);
    insert.BindInteger(":Status", claim.Status);
    insert.BindText(":Answer", claim.Answer);
    insert.BindDateTime(":CreatedAt", now);
    insert.BindText(":Desk", by.Desk);
    insert.BindText(":IntentToken", by.IntentToken);
    insert.Step();
    transaction.Commit();
    return std::nullopt;
}

void SqliteRecordStore::SettleIdempotencyKey(const std::string& key,
                                             const IdempotentOutcome& outcome) {
    SqliteDatabase& db = Database();
    MakeIdempotencyTable(db);
    if (outcome.Status == 0) {
        SqliteStatement forget(db, ForgetIdempotencyKey);
        forget.BindText(":Key", key);
        forget.Step();
        return;
    }
    SqliteStatement settle(db, SettleIdempotencyKeyText);
    settle.BindInteger(":Status", outcome.Status);
    settle.BindText(":Answer", outcome.Answer);
    settle.BindText(":Key", key);
    settle.Step();
}

std::vector<ClaimedKey> SqliteRecordStore::ClaimedIdempotencyKeys(const std::string& Desk,
                                                                  TDateTime notBefore) {
    SqliteDatabase& db = Database();
    MakeIdempotencyTable(db);
    SqliteStatement query(db, SelectClaimedIdempotencyKeys);
    query.BindText(":Desk", Desk);
    query.BindDateTime(":NotBefore", notBefore);
    std::vector<ClaimedKey> claimed;
    while (query.Step())
        claimed.push_back(
            {query.Text(0), IdempotentOutcome{query.Text(1), 0, query.Text(2)}, query.Text(3)});
    return claimed;
}

std::optional<IntentState> SqliteRecordStore::FindIntent(const std::string& Token) {
    SqliteStatement query(Database(), SelectIntent);
    query.BindText(":Token", Token);
    if (!query.Step())
        return std::nullopt;
    return IntentState{query.Integer(0) != 0, query.Text(1), query.Text(2)};
}

} // namespace keyvane
