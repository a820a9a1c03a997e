/*
 * Checks TDoorlockRecordManager, a store over an SQLite file. It keeps each room's last check-in
 * time in T_Room, issued cards in T_IssueCardRecord and issue intents in T_IssueIntent. Each test
 * opens the store on a fresh Client.db, with a log file driven by a fixed clock, and calls its
 * methods. It then reads the raw rows back through SqlRows and the log through LogEntries.
 * Failures are expected as log lines and neutral results (0, nothing written), never as
 * exceptions. Most successful calls leave the log alone, while creating a room adds one line
 * naming it.
 */
#include "records/DoorlockRecordManager.h"

#include "ServerTestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace keyvane::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

class RecordStoreTest : public ::testing::Test {
  protected:
    TempDir dir;
    FixedClock clock{At("2024-05-02 09:30:00")};
    TLogFile log{dir.File("test.LOG"), clock};
    std::string dbPath = dir.File("Client.db");

    std::vector<std::string> Log() const { return LogEntries(log.FileName); }
};

TEST_F(RecordStoreTest, RoomKeysWithQuotesAreStoredAndFound) {
    TDoorlockRecordManager store(log, dbPath);
    // These keys hold quotes, SQL fragments, a parameter-like name and non-ASCII text. Pasted into
    // SQL text, they would break the statement or change the table. The five rows counted below
    // and the lookups show that each key is stored and found as given.
    const std::string keys[] = {"00'01\"0208", "x' or '1'='1", "a'); drop table T_Room; --",
                                ":RoomNo", "房间'1"};
    TDateTime t = At("2024-05-01 13:50:00");
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        // Adds one day, since TDateTime counts in days (a later test adds a quarter second as 0.25
        // / 86400). Each key thus gets a distinct time, so a lookup that hit another key's row
        // would fail.
        t += 1;
        store.SetLastCheckInTime(key, t);
        EXPECT_EQ(store.GetLastCheckInTime(key), t);
    }
    EXPECT_EQ(SqlRows(dbPath, "select count(*) from T_Room"), (Rows{{"5"}}));
    EXPECT_EQ(store.GetLastCheckInTime("x"), 0);
    std::vector<std::string> expected;
    for (const std::string& key : keys)
        expected.push_back("新建房间" + key);
    // Each first Set of a key adds its room and logs one new-room line, in the order the keys were
    // set.
    EXPECT_EQ(Log(), expected);
}

TEST_F(RecordStoreTest, SetUpdatesAnExistingRoomAndAddsANewOne) {
    TDoorlockRecordManager store(log, dbPath);
    // A lookup of a room that is not stored returns 0, and it neither adds the room nor writes to
    // the log.
    EXPECT_EQ(store.GetLastCheckInTime("00010208"), 0);
    EXPECT_TRUE(Log().empty());

    store.SetLastCheckInTime("00010208", At("2024-05-01 13:50:00"));
    EXPECT_EQ(Log(), (std::vector<std::string>{"新建房间00010208"}));
    // A Set for a room already stored updates its row in place, with no second row and no second
    // log line.
    store.SetLastCheckInTime("00010208", At("2024-05-04 08:00:00"));
    EXPECT_EQ(Log().size(), 1u);
    // Times are stored as text with milliseconds, in the form 'yyyy-mm-dd hh:mm:ss.zzz'.
    EXPECT_EQ(SqlRows(dbPath, "select RoomNo, LastCheckInTime from T_Room"),
              (Rows{{"00010208", "2024-05-04 08:00:00.000"}}));

    store.AddRoom("00010209", At("2024-05-01 10:00:00"));
    EXPECT_EQ(Log().back(), "新建房间00010209");
}

TEST_F(RecordStoreTest, TwoRowsWithOneKey) {
    TDoorlockRecordManager store(log, dbPath);
    store.AddRoom("00010208", At("2024-05-01 10:00:00"));
    // AddRoom inserts without checking for the key, so this room now has two rows.
    store.AddRoom("00010208", At("2024-05-02 10:00:00"));
    // With two rows, the lookup gives the first-added row's time (May 1), not the later one; the
    // Set below then updates both rows.
    EXPECT_EQ(store.GetLastCheckInTime("00010208"), At("2024-05-01 10:00:00"));

    store.SetLastCheckInTime("00010208", At("2024-05-03 10:00:00"));
    EXPECT_EQ(SqlRows(dbPath, "select LastCheckInTime from T_Room"),
              (Rows{{"2024-05-03 10:00:00.000"}, {"2024-05-03 10:00:00.000"}}));
    EXPECT_EQ(Log().size(), 2u); // the two inserts, no third
}

TEST_F(RecordStoreTest, ValuesArePlainTextAndNumbersInTheFile) {
    TDoorlockRecordManager store(log, dbPath);
    // 0.25 / 86400 is a quarter second in day units, and it comes back as 13:50:00.250, so
    // milliseconds are kept.
    store.AddRoom("00010208", At("2024-05-01 13:50:00") + 0.25 / 86400);
    store.AddIssueCardRecord("", "4660", "00010208", 1, At("2024-05-01 13:50:00"),
                             At("2024-05-01 14:00:00"), At("2024-05-03 12:30:00"), true, "张三",
                             At("2024-05-02 09:30:07"));
    EXPECT_EQ(SqlRows(dbPath, "select LastCheckInTime, typeof(LastCheckInTime) from T_Room"),
              (Rows{{"2024-05-01 13:50:00.250", "text"}}));
    // The empty RegisterId is stored as empty text rather than NULL, and the card number as text.
    // Card type and the copy flag are integers (true becomes 1), and the guest's name is kept as
    // written.
    EXPECT_EQ(SqlRows(dbPath, "select typeof(RegisterId), RegisterId, typeof(CardNo), "
                              "typeof(CardType), IsCopy, typeof(IsCopy), GuestName, "
                              "typeof(OpratingTime), OpratingTime from T_IssueCardRecord"),
              (Rows{{"text", "", "text", "integer", "1", "integer", "张三", "text",
                     "2024-05-02 09:30:07.000"}}));
    EXPECT_EQ(Log(), (std::vector<std::string>{"新建房间00010208"}));
}

TEST_F(RecordStoreTest, ReadsDatesWrittenByOtherTools) {
    { TDoorlockRecordManager create(log, dbPath); }
    // Rows as another program might write them: a number, text without milliseconds, ISO text with
    // a T and no seconds, a bare date, NULL, empty text, a word and a date that does not exist.
    SqlExec(dbPath, "insert into T_Room values('num', 45413.5), ('short', '2024-05-01 14:00:00'),"
                    " ('iso', '2024-05-01T14:00'), ('day', '2024-05-01'), ('null', NULL),"
                    " ('empty', ''), ('junk', 'yesterday'), ('bad', '2024-02-30 10:00:00')");
    TDoorlockRecordManager store(log, dbPath);
    EXPECT_EQ(store.GetLastCheckInTime("num"), 45413.5);
    EXPECT_EQ(store.GetLastCheckInTime("short"), At("2024-05-01 14:00:00"));
    EXPECT_EQ(store.GetLastCheckInTime("iso"), At("2024-05-01 14:00:00"));
    EXPECT_EQ(store.GetLastCheckInTime("day"), At("2024-05-01 00:00:00"));
    EXPECT_EQ(store.GetLastCheckInTime("null"), 0);
    EXPECT_EQ(store.GetLastCheckInTime("empty"), 0);
    // NULL and empty text read as 0 without any log line.
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(store.GetLastCheckInTime("junk"), 0);
    EXPECT_EQ(store.GetLastCheckInTime("bad"), 0);
    // Text that does not parse, the 30th of February included, reads as 0 and logs one line per
    // lookup.
    EXPECT_EQ(Log().size(), 2u);
}

TEST_F(RecordStoreTest, DateTextRoundTrips) {
    const char* texts[] = {"2024-05-01 13:50:00.000", "1999-12-31 23:59:59.999",
                           "2024-02-29 00:00:00.001", "1899-12-30 00:00:00.000"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto t = TDoorlockRecordManager::TextToDateTime(text);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(TDoorlockRecordManager::DateTimeToText(*t), text);
    }
    // TextToDateTime rejects each of these: unpadded fields, a dangling dot, a cut-off time, a
    // zone suffix, month 13 and hour 24.
    const char* bad[] = {"",
                         "2024-5-1 13:50:00",
                         "2024-05-01 13:50:00.",
                         "2024-05-01 13",
                         "2024-05-01 13:50:00Z",
                         "2024-13-01",
                         "2024-05-01 24:00:00"};
    for (const char* text : bad)
        EXPECT_FALSE(TDoorlockRecordManager::TextToDateTime(text).has_value()) << text;
}

TEST_F(RecordStoreTest, UnopenableDatabaseLogsOnceAtStartAndOncePerOperation) {
    WriteFile(dir.File("file"), "a regular file");
    struct Case {
        const char* Name;
        std::string Path;
    };
    const Case cases[] = {
        {"under a regular file", dir.File("file/Client.db")},
        {"not a database", dir.File("garbage.db")},
        {"a directory", dir.Path()},
    };
    // Written after the cases are listed but before any store opens, so the 'not a database' case
    // meets 4096 bytes that are no SQLite file.
    WriteFile(dir.File("garbage.db"), std::string(4096, 'x'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case logs into a new directory of its own, so the entry counts below start from
        // zero.
        TempDir logDir;
        TLogFile caseLog(logDir.File("x.LOG"), clock);
        TDoorlockRecordManager store(caseLog, c.Path);
        EXPECT_FALSE(store.IsOpen());
        auto entries = [&] { return LogEntries(caseLog.FileName); };
        ASSERT_EQ(entries().size(), 1u);
        EXPECT_FALSE(entries()[0].empty());

        // On the unopened store, each operation logs exactly one more line and has no other
        // effect; the lookup returns 0.
        EXPECT_EQ(store.GetLastCheckInTime("00010208"), 0);
        EXPECT_EQ(entries().size(), 2u);
        store.SetLastCheckInTime("00010208", At("2024-05-01 10:00:00"));
        EXPECT_EQ(entries().size(), 3u);
        store.AddRoom("00010208", At("2024-05-01 10:00:00"));
        EXPECT_EQ(entries().size(), 4u);
        store.AddIssueCardRecord("R", "1", "00010208", 1, 1, 1, 1, false, "G", 1);
        EXPECT_EQ(entries().size(), 5u);
        for (const std::string& e : entries())
            EXPECT_EQ(e.find("新建房间"), std::string::npos);
    }
    EXPECT_EQ(ReadFile(dir.File("garbage.db")), std::string(4096, 'x'));
}

TEST_F(RecordStoreTest, ExistingTablesAreUsedAsTheyAre) {
    SqlExec(dbPath, "create table T_Room(RoomNo varchar(20), LastCheckInTime datetime, Note text);"
                    "insert into T_Room values('00010208', '2024-05-01 13:50:00.000', 'kept');"
                    "create table T_IssueCardRecord(RegisterId text, CardNo text, RoomNo text)");
    // Only these two tables exist so far, so this whole-schema snapshot equals their definitions,
    // which are compared again after the store opens.
    const Rows schemaBefore = SqlRows(dbPath, "select sql from sqlite_master order by name");
    const std::string tablesBefore = "name in ('T_Room', 'T_IssueCardRecord')";
    TDoorlockRecordManager store(log, dbPath);
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(store.GetLastCheckInTime("00010208"), At("2024-05-01 13:50:00"));

    // A column the installation's table lacks fails that operation alone.
    store.AddIssueCardRecord("R", "1", "00010208", 1, 1, 1, 1, false, "G", 1);
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_NE(Log()[0].find("no column named CardType"), std::string::npos) << Log()[0];
    store.SetLastCheckInTime("00010208", At("2024-05-02 13:50:00"));
    // The row update still succeeds silently after the failed insert, so one operation's failure
    // leaves the store usable.
    EXPECT_EQ(Log().size(), 1u);

    // Only the intents' own table is added beside them.
    EXPECT_EQ(
        SqlRows(dbPath, "select sql from sqlite_master where " + tablesBefore + " order by name"),
        schemaBefore);
    EXPECT_EQ(SqlRows(dbPath,
                      "select name from sqlite_master where type='table' and not " + tablesBefore),
              (Rows{{"T_IssueIntent"}}));
    EXPECT_EQ(SqlRows(dbPath, "select Note from T_Room"), (Rows{{"kept"}}));
}

TEST_F(RecordStoreTest, MissingTableIsLoggedWithTheDatabaseText) {
    TDoorlockRecordManager store(log, dbPath);
    SqlExec(dbPath, "drop table T_Room");
    EXPECT_EQ(store.GetLastCheckInTime("00010208"), 0);
    store.SetLastCheckInTime("00010208", 1);
    store.AddRoom("00010208", 1);
    EXPECT_EQ(Log(), (std::vector<std::string>{"no such table: T_Room", "no such table: T_Room",
                                               "no such table: T_Room"}));
}

TEST_F(RecordStoreTest, OthersReadCommittedRecordsWhileTheStoreIsOpen) {
    TDoorlockRecordManager store(log, dbPath);
    // The store has put the file in WAL journal mode, in which another connection can read
    // committed rows while the store keeps the file open.
    EXPECT_EQ(SqlRows(dbPath, "pragma journal_mode"), (Rows{{"wal"}}));
    store.AddIssueCardRecord("R1", "4660", "00010208", 1, 1, 1, 1, false, "G", 1);
    // Another process (a report, a backup) sees the record with the store still open.
    EXPECT_EQ(SqlRows(dbPath, "select CardNo from T_IssueCardRecord"), (Rows{{"4660"}}));
    // And the store keeps working next to a reader.
    store.AddIssueCardRecord("R2", "4661", "00010208", 1, 1, 1, 1, false, "G", 1);
    EXPECT_EQ(SqlRows(dbPath, "select count(*) from T_IssueCardRecord"), (Rows{{"2"}}));
    EXPECT_TRUE(Log().empty());
}

TEST_F(RecordStoreTest, DeletedFileIsStartedAfreshNotWrittenIntoTheVoid) {
    TDoorlockRecordManager store(log, dbPath);
    store.AddIssueCardRecord("R1", "4660", "00010208", 1, 1, 1, 1, false, "G", 1);
    std::filesystem::remove(dbPath);
    std::filesystem::remove(dbPath + "-wal");
    std::filesystem::remove(dbPath + "-shm");

    store.AddIssueCardRecord("R2", "4661", "00010209", 1, 1, 1, 1, false, "G", 1);
    // The next operation finds the file gone, logs one reopening line naming the path, creates
    // fresh tables and writes there; R1 is not in the new file.
    EXPECT_EQ(Log(), (std::vector<std::string>{"数据库文件已不在原处，重新打开: " + dbPath}));
    EXPECT_EQ(SqlRows(dbPath, "select RegisterId from T_IssueCardRecord"), (Rows{{"R2"}}));
    store.SetLastCheckInTime("00010209", 2);
    EXPECT_EQ(Log().size(), 2u); // and the room, no second reopening
    EXPECT_EQ(Log().back(), "新建房间00010209");
}

TEST_F(RecordStoreTest, ConcurrentSetsOfANewRoomAddItOnce) {
    TDoorlockRecordManager store(log, dbPath);
    constexpr int Threads = 8;
    for (int round = 0; round < 5; ++round) {
        const std::string key = "room" + std::to_string(round);
        std::vector<std::thread> threads;
        for (int i = 0; i < Threads; ++i)
            threads.emplace_back([&, i] { store.SetLastCheckInTime(key, 45000 + i); });
        for (auto& t : threads)
            t.join();
        // Exactly one row per key, so the check for an existing room and the insert never
        // interleaved between the eight threads.
        EXPECT_EQ(SqlRows(dbPath, "select count(*) from T_Room where RoomNo='" + key + "'"),
                  (Rows{{"1"}}));
    }
}

// A card whose outcome no one saw (the program ended between an intent and
// its close) is said once at the next start; its row stays for the audit,
// marked as interrupted. Another desk's open intent is that desk's to say.
TEST_F(RecordStoreTest, IntentLeftOpenIsReportedAtTheNextStartAndKept) {
    IssueIntent intent;
    intent.Token = "t1";
    intent.RegisterId = "R1";
    intent.RoomNo = "00010208";
    intent.CheckInTime = At("2024-05-01 14:00:00");
    intent.CheckOutTime = At("2024-05-03 12:00:00");
    intent.Request = "XML IssueCard RequestID=17";
    intent.OpenedAt = At("2024-05-02 09:29:00");
    {
        TDoorlockRecordManager store(log, dbPath);
        ASSERT_TRUE(store.OpenIntent(intent));
        IssueIntent closed = intent;
        closed.Token = "t2";
        ASSERT_TRUE(store.OpenIntent(closed));
        store.CloseIntent("t2", closed.RoomNo, "4660", TDoorlockRecordManager::IntentWritten,
                          At("2024-05-02 09:29:30"));
        IssueIntent elsewhere = intent;
        elsewhere.Token = "t3";
        elsewhere.Desk = "another-desk:/srv/keyvane/";
        ASSERT_TRUE(store.OpenIntent(elsewhere));
        // OpenIntents lists only this desk's unclosed intents: t1, but neither the closed t2 nor
        // t3, whose Desk names another desk.
        EXPECT_EQ(store.OpenIntents().size(), 1u);
    }
    EXPECT_TRUE(Log().empty());

    TDoorlockRecordManager again(log, dbPath);
    // A new store, as at the next start, logs t1's room, check-in and check-out times, register
    // id, request and opening time. It then closes t1 at the time given, so the second call below
    // logs nothing.
    again.ReportOpenIntents(At("2024-05-02 10:00:00"));
    const std::vector<std::string> reported = {
        "上次运行未完成的发卡，卡片可能已写入而卡号未记录: 房间00010208 入住2024-05-01 "
        "14:00:00 退房2024-05-03 12:00:00 登记号R1 请求XML IssueCard RequestID=17 "
        "开始于2024-05-02 09:29:00"};
    EXPECT_EQ(Log(), reported);
    again.ReportOpenIntents(At("2024-05-02 10:05:00"));
    EXPECT_EQ(Log(), reported);
    // t1 is kept with an empty card number, the interrupted outcome and the report's time. t2
    // keeps its outcome and card, and t3 is left untouched with all NULLs.
    EXPECT_EQ(SqlRows(dbPath, "select Token, coalesce(CardNo, 'null'), coalesce(Outcome, 'null'), "
                              "coalesce(ClosedAt, 'null') from T_IssueIntent order by Token"),
              (Rows{{"t1", "", "中断", "2024-05-02 10:00:00.000"},
                    {"t2", "4660", "已写卡", "2024-05-02 09:29:30.000"},
                    {"t3", "null", "null", "null"}}));
    // The issue record's table is as peers know it.
    EXPECT_EQ(SqlRows(dbPath, "select count(*) from pragma_table_info('T_IssueCardRecord')"),
              (Rows{{"10"}}));
}

} // namespace
} // namespace keyvane::test
