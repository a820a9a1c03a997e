/*
 * Copies a desk's Client.db SQLite file into the shared PostgreSQL store and counts what it did.
 * Both tables of the file are read whole into memory before the connection is opened. Rooms are
 * then merged one per transaction under the room's lock: each is moved on to a later start, added
 * when missing, or kept. The issue records go in one transaction: they are loaded in batches into
 * a temporary table, and then only the rows beyond those already stored are inserted, so copying
 * the same file twice adds nothing the second time.
 */
#include "store/shared/RecordStoreMigration.h"

#include "store/RecordTime.h"
#include "store/SqliteDatabase.h"
#include "store/shared/PgConnection.h"
#include "store/shared/PostgresRecordStore.h"

#include <map>
#include <optional>
#include <vector>

namespace keyvane {
namespace {

using Value = std::optional<std::string>;

constexpr const char* Columns = "RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                                "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime";
// One cast per name in Columns, in the same order; InsertStatement appends them to the parameters
// of every row.
constexpr const char* Casts[] = {"text",      "text",      "text",    "integer", "timestamp",
                                 "timestamp", "timestamp", "boolean", "text",    "timestamp"};
constexpr int ColumnCount = 10;
// Rows per statement: well below the 65535 parameters of one statement.
constexpr int RowsPerInsert = 500;

constexpr const char* MoveRoomOn =
    "update T_Room set LastCheckInTime=$2::timestamp where RoomNo=$1 and "
    "(LastCheckInTime is null or LastCheckInTime < $2::timestamp)";
constexpr const char* AddMissingRoom =
    "insert into T_Room(RoomNo, LastCheckInTime) select $1::text, $2::timestamp "
    "where not exists (select 1 from T_Room where RoomNo=$1::text)";

// A row is told from another by all of its values: its row text, in which
// a null and an empty text differ.
constexpr const char* AddMissingRecords =
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
    "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) "
    "select s.RegisterId, s.CardNo, s.RoomNo, s.CardType, s.LastCheckInTime, s.CheckInTime, "
    "s.CheckOutTime, s.IsCopy, s.GuestName, s.OpratingTime from "
    "(select m.*, row_number() over (partition by m.k) as n from "
    "(select *, row(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
    "CheckOutTime, IsCopy, GuestName, OpratingTime)::text as k from KeyvaneMigration) m) s "
    "left join (select row(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
    "CheckOutTime, IsCopy, GuestName, OpratingTime)::text as k, count(*) as c "
    "from T_IssueCardRecord group by 1) t on t.k = s.k "
    "where s.n > coalesce(t.c, 0)";

class Reader {
  public:
    explicit Reader(MigrationCount& count) : count_(count) {}

    // A null time gives no value; a time that DateTime cannot read also gives none and is counted
    // in UnreadableTimes.
    Value Time(const SqliteStatement& row, int column) {
        try {
            if (const auto t = row.DateTime(column))
                return RecordTimeText(*t);
        } catch (const SqliteError&) {
            ++count_.UnreadableTimes;
        }
        return std::nullopt;
    }
    static Value Text(const SqliteStatement& row, int column) {
        if (row.IsNull(column))
            return std::nullopt;
        return row.Text(column);
    }
    static Value Integer(const SqliteStatement& row, int column) {
        if (row.IsNull(column))
            return std::nullopt;
        return std::to_string(row.Integer(column));
    }
    // Another tool's flag may be -1, 1, "True": anything but 0 is true.
    static Value Flag(const SqliteStatement& row, int column) {
        if (row.IsNull(column))
            return std::nullopt;
        const std::string text = row.Text(column);
        // Only these spellings are false, so "FALSE" or "no" gives true.
        const bool no = text == "0" || text == "false" || text == "False" || text.empty();
        return no ? "false" : "true";
    }

  private:
    MigrationCount& count_;
};

std::string InsertStatement(int rows) {
    std::string sql = std::string("insert into KeyvaneMigration(") + Columns + ") values";
    int n = 0;
    for (int r = 0; r < rows; ++r) {
        sql += r == 0 ? "(" : ",(";
        for (int c = 0; c < ColumnCount; ++c)
            sql += (c == 0 ? "$" : ",$") + std::to_string(++n) + "::" + Casts[c];
        sql += ")";
    }
    return sql;
}

} // namespace

MigrationCount CopyClientDb(const std::string& clientDbPath, const std::string& connectionText) {
    MigrationCount count;
    Reader reader(count);

    SqliteDatabase file(clientDbPath, true);
    std::map<std::string, std::optional<std::string>> rooms; // the latest start of each
    {
        SqliteStatement query(file, "select RoomNo, LastCheckInTime from T_Room");
        while (query.Step()) {
            ++count.RoomsRead;
            const Value room = Reader::Text(query, 0);
            if (!room)
                continue;
            const Value start = reader.Time(query, 1);
            // A room seen only with null or unreadable times still gets an entry, with no start.
            auto& held = rooms[*room];
            if (start && (!held || *held < *start)) // the text sorts as the time does
                held = start;
        }
    }
    std::vector<std::vector<Value>> records;
    {
        // Read in the file's rowid order, which the batches below keep.
        SqliteStatement query(
            file,
            (std::string("select ") + Columns + " from T_IssueCardRecord order by rowid").c_str());
        while (query.Step()) {
            records.push_back({Reader::Text(query, 0), Reader::Text(query, 1),
                               Reader::Text(query, 2), Reader::Integer(query, 3),
                               reader.Time(query, 4), reader.Time(query, 5), reader.Time(query, 6),
                               Reader::Flag(query, 7), Reader::Text(query, 8),
                               reader.Time(query, 9)});
        }
        count.RecordsRead = static_cast<std::int64_t>(records.size());
    }

    PgConnection store(connectionText,
                       PgLimits{std::chrono::seconds(10), std::chrono::seconds(300)});
    store.Connect();
    PostgresRecordStore::MakeTables(store);

    // Each room on its own, under the room's lock as the desks take it.
    for (const auto& [room, start] : rooms) {
        // One transaction per room, so a failure stops the copy with the earlier rooms already
        // committed.
        PgConnection::Transaction transaction(store);
        PostgresRecordStore::LockRoom(store, room);
        // With 10:00 stored and 09:00 in the file, the update changes no row and the insert finds
        // the row, so the room counts as kept; a room with no start goes straight to the insert,
        // with a null time.
        if (start && store.Exec(MoveRoomOn, {room, start}).Affected() > 0)
            ++count.RoomsMovedOn;
        else if (store.Exec(AddMissingRoom, {room, start}).Affected() > 0)
            ++count.RoomsAdded;
        else
            ++count.RoomsKept;
        transaction.Commit();
    }

    PgConnection::Transaction transaction(store);
    // Two copies of one file at once would each see the other's rows missing.
    store.Exec("select pg_advisory_xact_lock($1::integer, 1)", {PostgresRecordStore::LockClass});
    // Dropped when this transaction commits, so it exists only for this copy.
    store.Exec("create temp table KeyvaneMigration (like T_IssueCardRecord) on commit drop");
    for (std::size_t from = 0; from < records.size(); from += RowsPerInsert) {
        // For example, 1234 records go in batches of 500, 500 and 234.
        const std::size_t rows = std::min<std::size_t>(RowsPerInsert, records.size() - from);
        std::vector<Value> params;
        params.reserve(rows * ColumnCount);
        for (std::size_t r = from; r < from + rows; ++r)
            params.insert(params.end(), records[r].begin(), records[r].end());
        store.Exec(InsertStatement(static_cast<int>(rows)).c_str(), params);
    }
    // Rows are matched by count: a row three times in the file and once in the store gets row
    // numbers 1, 2 and 3 against a count of 1, so two copies are added.
    count.RecordsAdded = store.Exec(AddMissingRecords).Affected();
    // Until this commit, another copy waits on the (LockClass, 1) lock and none of these records
    // are visible to other sessions.
    transaction.Commit();
    return count;
}

} // namespace keyvane
