// keyvane-migrate: a desk's Client.db copied into the shared store, twice.

#include "PostgresTestEnv.h"
#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"
#include "records/SqliteDatabase.h"
#include "support/BuildPrograms.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TimeText.h"

#include <gtest/gtest.h>

namespace keyvane::test {
namespace {

class MigrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A Client.db as the desk made it, and as other tools left it.
        {
            TLogFile log(home.File("test.LOG"));
            TDoorlockRecordManager make(log, home.File("Client.db"));
        }
        SqliteDatabase file(home.File("Client.db"));
        file.Exec("insert into T_Room values"
                  "('00010201', '2024-05-01 13:50:00.000'),"
                  "('00010202', '2024-04-01 10:00:00.000'),"
                  "('00010202', '2024-05-02 10:00:00.000')," // twice: the later holds
                  "('x'' or ''1''=''1', '2024-05-03 08:00:00.000'),"
                  "('00010203', 45413.5),"      // a day count
                  "('00010204', 'yesterday')"); // no time
        file.Exec("insert into T_IssueCardRecord values"
                  "('R1', '4660', '00010201', 1, '2024-05-01 13:50:00.000',"
                  " '2024-05-01 14:00:00.000', '2024-05-03 12:00:00.000', 0, '张三',"
                  " '2024-05-01 13:50:01.000'),"
                  "('', '0', '00010202', 1, '2024-05-02 10:00:00.000',"
                  " '2024-05-02 10:00:00.000', '2024-05-04 12:00:00.000', 1, 'Test',"
                  " '2024-05-02 10:00:02.000'),"
                  "('', '0', '00010202', 1, '2024-05-02 10:00:00.000',"
                  " '2024-05-02 10:00:00.000', '2024-05-04 12:00:00.000', 1, 'Test',"
                  " '2024-05-02 10:00:02.000')," // the same row twice: both are history
                  "(NULL, '17', '00010203', 1, NULL, 'soon', '2024-05-04 12:00:00', -1, NULL,"
                  " '2024-05-02 11:00:00')");
        WriteFile(home.File("Option.ini"), "[DoorlockOption]\r\nRecordStore=" + db.Text + "\r\n");
    }

    RunResult Migrate(const std::vector<std::string>& args) {
        return Child(BuildProgram("keyvane-migrate"), args, {}, scratch.Path()).Finish();
    }

    Rows Rooms() {
        return db.Query("select RoomNo, " + PgTime("LastCheckInTime") + " from T_Room order by 1");
    }
    Rows Records() {
        return db.Query("select RegisterId, CardNo, RoomNo, CardType, " +
                        PgTime("LastCheckInTime") + ", " + PgTime("CheckInTime") + ", " +
                        PgTime("CheckOutTime") + ", IsCopy, GuestName, " + PgTime("OpratingTime") +
                        " from T_IssueCardRecord order by 10, 2");
    }

    Database db;
    TempDir home, scratch;
};

TEST_F(MigrationTest, CopiesRoomsAndHistoryAndASecondRunAddsNothing) {
    // The shared store already knows two rooms: a later stay, and an earlier one.
    const auto made = Migrate({"--home", home.Path(), "--from", home.File("missing.db")});
    EXPECT_EQ(made.Status, 1);
    EXPECT_EQ(made.Err, "keyvane-migrate: no such file: " + home.File("missing.db") + "\n");
    TLogFile log(home.File("test.LOG"));
    {
        auto m = TDoorlockRecordManager::Open(log, scratch.Path(), db.Text);
        m->SetLastCheckInTime("00010201", At("2024-06-01 12:00:00"));
        m->SetLastCheckInTime("00010202", At("2024-03-01 12:00:00"));
        m->AddIssueCardRecord("R0", "1", "00010201", 1, 1, 1, 1, false, "G", 2);
    }

    const RunResult first = Migrate({"--home", home.Path()});
    EXPECT_EQ(first.Status, 0) << first.Err;
    EXPECT_EQ(first.Out, "From " + home.File("Client.db") + " to " + db.Text +
                             ":\nrooms: 6 read, 3 added, 1 moved on to the file's later start, "
                             "1 kept\nhistory: 4 read, 4 added\n"
                             "times that do not read as times, stored empty: 2\n");
    const Rows rooms = {{"00010201", "2024-06-01 12:00:00.000"},
                        {"00010202", "2024-05-02 10:00:00.000"},
                        {"00010203", "2024-05-01 12:00:00.000"},
                        {"00010204", "NULL"},
                        {"x' or '1'='1", "2024-05-03 08:00:00.000"}};
    EXPECT_EQ(Rooms(), rooms);
    const Rows records = {
        {"R0", "1", "00010201", "1", "1899-12-31 00:00:00.000", "1899-12-31 00:00:00.000",
         "1899-12-31 00:00:00.000", "f", "G", "1900-01-01 00:00:00.000"},
        {"R1", "4660", "00010201", "1", "2024-05-01 13:50:00.000", "2024-05-01 14:00:00.000",
         "2024-05-03 12:00:00.000", "f", "张三", "2024-05-01 13:50:01.000"},
        {"", "0", "00010202", "1", "2024-05-02 10:00:00.000", "2024-05-02 10:00:00.000",
         "2024-05-04 12:00:00.000", "t", "Test", "2024-05-02 10:00:02.000"},
        {"", "0", "00010202", "1", "2024-05-02 10:00:00.000", "2024-05-02 10:00:00.000",
         "2024-05-04 12:00:00.000", "t", "Test", "2024-05-02 10:00:02.000"},
        {"NULL", "17", "00010203", "1", "NULL", "NULL", "2024-05-04 12:00:00.000", "t", "NULL",
         "2024-05-02 11:00:00.000"}};
    EXPECT_EQ(Records(), records);

    const RunResult second = Migrate({"--home", home.Path()});
    EXPECT_EQ(second.Status, 0) << second.Err;
    EXPECT_NE(second.Out.find("rooms: 6 read, 0 added, 0 moved on to the file's later start, "
                              "5 kept\nhistory: 4 read, 0 added\n"),
              std::string::npos)
        << second.Out;
    EXPECT_EQ(Rooms(), rooms);
    EXPECT_EQ(Records(), records);
}

TEST_F(MigrationTest, TextsWithAZeroCharacterAreCopiedExactly) {
    const std::string room = std::string("000202") + '\0' + "6";
    {
        SqliteDatabase file(home.File("Client.db"));
        file.Exec("insert into T_Room values('000202' || char(0) || '6', "
                  "'2024-05-05 10:00:00.000')");
        file.Exec("insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, GuestName) "
                  "values('R9', '0', '000202' || char(0) || '6', 'A' || char(0) || 'B')");
    }
    const RunResult r = Migrate({"--home", home.Path()});
    EXPECT_EQ(r.Status, 0) << r.Err;
    // Not room 000202, which the file does not hold.
    EXPECT_EQ(db.Query("select RoomNo, " + PgTime("LastCheckInTime") +
                       " from T_Room where RoomNo like '000202%'"),
              (Rows{{"000202&#0;6", "2024-05-05 10:00:00.000"}}));
    EXPECT_EQ(db.Query("select RoomNo, GuestName from T_IssueCardRecord where RegisterId='R9'"),
              (Rows{{"000202&#0;6", "A&#0;B"}}));
    // And a desk finds the room by its key.
    TLogFile log(home.File("test.LOG"));
    EXPECT_EQ(TDoorlockRecordManager::Open(log, scratch.Path(), db.Text)->GetLastCheckInTime(room),
              At("2024-05-05 10:00:00"));
}

TEST_F(MigrationTest, RefusesWhatItCannotUse) {
    struct Case {
        const char* Name;
        std::string Ini;
        std::vector<std::string> Args;
        int Status;
    };
    const Case cases[] = {
        {"no RecordStore", "[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\n", {}, 1},
        {"a password in RecordStore",
         "[DoorlockOption]\r\nRecordStore=" + db.Text + " password=" + Server().Password() + "\r\n",
         {},
         1},
        {"no such database",
         "[DoorlockOption]\r\nRecordStore=" + Server().ConnectionText("nosuchdb") + "\r\n",
         {},
         1},
        {"an unknown option", "", {"--to", "x"}, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Ini.empty())
            WriteFile(home.File("Option.ini"), c.Ini);
        std::vector<std::string> args = {"--home", home.Path()};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        const RunResult r = Migrate(args);
        EXPECT_EQ(r.Status, c.Status) << r.Out << r.Err;
        EXPECT_FALSE(r.Err.empty());
        EXPECT_EQ(r.Err.find(Server().Password()), std::string::npos) << r.Err;
    }
    EXPECT_EQ(db.Query("select count(*) from pg_tables where tablename='t_room'"), (Rows{{"0"}}));
}

} // namespace
} // namespace keyvane::test
