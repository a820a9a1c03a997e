/*
 * Copies a desk's Client.db into the shared store in two phases: every room and history row is
 * read into memory first, and the store is written only after that. Reader turns each SQLite value
 * into a text parameter in the store's form and counts the times it cannot read. Each room goes in
 * its own transaction under the room's lock, taking the later start or being added. The history
 * goes in one transaction under the copy lock, through a temporary table that AddMissingRecords
 * compares with T_IssueCardRecord.
 */
#include "records/shared/RecordStoreMigration.h"

#include "records/IssueCardRecordColumns.h"
#include "records/RecordTime.h"
#include "records/SqliteDatabase.h"
#include "records/shared/PgConnection.h"
#include "records/shared/PostgresRecordStore.h"
#include "records/shared/PostgresStatements.h"
#include "records/shared/StoredText.h"

#include <iterator>
#include <map>
#include <optional>
#include <vector>

namespace keyvane {
namespace {

using Value = std::optional<std::string>;

// Rows per statement: well below the 65535 parameters of one statement.
constexpr int RowsPerInsert = 500;
constexpr auto ColumnCount = std::size(IssueCardRecordColumns);

class Reader {
  public:
    explicit Reader(MigrationCount& count) : count_(count) {}

    // A time that fails to read is counted and sent as null; a null time is sent as null without
    // being counted.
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
        const bool no = text == "0" || text == "false" || text == "False" || text.empty();
        return no ? "false" : "true";
    }
    // Texts are put into their stored form here, so the temporary table holds what a desk would
    // have written.
    Value Of(ColumnKind kind, const SqliteStatement& row, int column) {
        switch (kind) {
        case ColumnKind::Text:
            if (const Value text = Text(row, column))
                return ToStoredText(*text);
            return std::nullopt;
        case ColumnKind::Integer:
            return Integer(row, column);
        case ColumnKind::DateTime:
            return Time(row, column);
        case ColumnKind::Flag:
            return Flag(row, column);
        }
        return std::nullopt;
    }

  private:
    MigrationCount& count_;
};

} // namespace

MigrationCount CopyClientDb(const std::string& clientDbPath, const std::string& connectionText) {
    MigrationCount count;
    Reader reader(count);

    SqliteDatabase file(clientDbPath, true);
    // A room whose starts are all null or unreadable stays in the map with no start, so it is
    // still added below.
    std::map<std::string, std::optional<std::string>> rooms; // the latest start of each
    {
        SqliteStatement query(file, "select RoomNo, LastCheckInTime from T_Room");
        while (query.Step()) {
            ++count.RoomsRead;
            const Value room = Reader::Text(query, 0);
            // A row without RoomNo is counted in RoomsRead but not copied.
            if (!room)
                continue;
            const Value start = reader.Time(query, 1);
            auto& held = rooms[*room];
            // Several rows of one room keep the latest start: with 09:00 then 12:00 then 10:00,
            // 12:00 stays.
            if (start && (!held || *held < *start)) // the text sorts as the time does
                held = start;
        }
    }
    std::vector<std::vector<Value>> records;
    {
        const std::string select =
            "select " + IssueCardColumnNames() + " from T_IssueCardRecord order by rowid";
        SqliteStatement query(file, select.c_str());
        while (query.Step()) {
            std::vector<Value>& values = records.emplace_back();
            int column = 0;
            // column runs in the same order as IssueCardColumnNames in the select, so index and
            // kind match.
            for (const IssueCardColumn& c : IssueCardRecordColumns)
                values.push_back(reader.Of(c.Kind(), query, column++));
        }
        count.RecordsRead = static_cast<std::int64_t>(records.size());
    }

    PgConnection store(connectionText,
                       PgLimits{std::chrono::seconds(10), std::chrono::seconds(300)});
    store.Connect();
    // The tables and the retention function must exist before any statement below uses them.
    PostgresRecordStore::MakeTables(store);

    const PostgresStatements& sql = PostgresStatements::Get();
    // Each room on its own, under the room's lock as the desks take it.
    for (const auto& [room, start] : rooms) {
        PgConnection::Transaction transaction(store);
        // Taken inside the transaction, the lock is held until its commit.
        PostgresRecordStore::LockRoom(store, room);
        const std::string stored = ToStoredText(room);
        // MoveRoomOn runs only when the file has a start. Store 10:00 and file 12:00: moved on.
        // Store 14:00: MoveRoomOn changes nothing, AddMissingRoom finds the row, and the room is
        // kept.
        if (start && store.Exec(sql.MoveRoomOn, {stored, start}).Affected() > 0)
            ++count.RoomsMovedOn;
        else if (store.Exec(sql.AddMissingRoom, {stored, start}).Affected() > 0)
            ++count.RoomsAdded;
        else
            ++count.RoomsKept;
        transaction.Commit();
    }

    // One transaction for the whole history: the temporary table and every added row commit
    // together or not at all.
    PgConnection::Transaction transaction(store);
    // Two copies of one file at once would each see the other's rows missing.
    store.Exec(sql.LockCopy);
    store.Exec(sql.CreateCopyTable);
    // 1234 rows go as inserts of 500, 500 and 234.
    for (std::size_t from = 0; from < records.size(); from += RowsPerInsert) {
        const std::size_t rows = std::min<std::size_t>(RowsPerInsert, records.size() - from);
        std::vector<Value> params;
        params.reserve(rows * ColumnCount);
        for (std::size_t r = from; r < from + rows; ++r)
            params.insert(params.end(), records[r].begin(), records[r].end());
        // Each row's values are appended in column order, matching the placeholders that
        // InsertCopyRows makes for that many rows.
        store.Exec(PostgresStatements::InsertCopyRows(static_cast<int>(rows)), params);
    }
    count.RecordsAdded = store.Exec(sql.AddMissingRecords).Affected();
    transaction.Commit();
    return count;
}

} // namespace keyvane
