// Retention (RetentionDays) in Client.db and of the day logs, and the mode
// of every file that holds guests' names.

#include "records/Retention.h"
#include "records/DoorlockRecordManager.h"
#include "records/shared/RecordOutbox.h"
#include "settings/IniFile.h"

#include "ServerTestEnv.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace keyvane::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Gives each test a temporary directory, a fixed clock, a day log and the path of Client.db, with
// helpers to add a card record and read back each record's card, room and guest name in insertion
// order.
class RetentionTest : public ::testing::Test {
  protected:
    TempDir dir;
    FixedClock clock{At("2024-05-02 09:30:00")};
    TLogFile log{dir.File("20240502.LOG"), clock};
    std::string dbPath = dir.File("Client.db");

    // The room number is "0001020" followed by the card's first character, so card "1" gets room
    // 00010201. The issue time is also used for the check-in and operating times.
    void Record(TDoorlockRecordManager& store, const std::string& card, const std::string& guest,
                const char* issued, const char* checkOut) {
        store.AddIssueCardRecord("R" + card, card, "0001020" + card.substr(0, 1), 1, At(issued),
                                 At(issued), At(checkOut), false, guest, At(issued));
    }
    std::vector<std::string> Log() const { return LogEntries(log.FileName); }
    Rows Names() const {
        return SqlRows(dbPath, "select CardNo, RoomNo, GuestName from T_IssueCardRecord"
                               " order by rowid");
    }
};

// With the cut at the first of February, names go only where the stay ended before the cut or no
// times are known. Cards 1, 5 and 7 lose their names, so the count is 3. Card 4's name is already
// empty, so it is not counted. Card 2 still runs past the cut, and cards 3 and 6 are recent.
TEST_F(RetentionTest, OnlyStaysOverBeforeTheCutLoseTheGuestsName) {
    TDoorlockRecordManager store(log, dbPath);
    Record(store, "1", "Alice", "2024-01-10 14:00:00", "2024-01-12 12:00:00");
    // A long stay, issued before the cut and still running: kept.
    Record(store, "2", "Bob", "2024-01-10 14:00:00", "2024-06-01 12:00:00");
    Record(store, "3", "Carol", "2024-04-20 14:00:00", "2024-04-22 12:00:00");
    Record(store, "4", "", "2024-01-10 14:00:00", "2024-01-12 12:00:00");
    // Times as day counts, as another tool writes them; and none at all.
    SqlExec(dbPath, "insert into T_IssueCardRecord(CardNo, RoomNo, GuestName, OpratingTime,"
                    " CheckOutTime) values('5', '00010205', 'Dave', " +
                        std::to_string(At("2024-01-05 10:00:00")) + ", " +
                        std::to_string(At("2024-01-06 12:00:00")) +
                        "), ('6', '00010206', 'Erin', " +
                        std::to_string(At("2024-04-05 10:00:00")) + ", " +
                        std::to_string(At("2024-04-06 12:00:00")) +
                        "), ('7', '00010207', 'Frank', NULL, NULL)");
    // An open issue intent is added and copied, to show later that forgetting leaves T_IssueIntent
    // as it was.
    IssueIntent intent;
    intent.Token = "t1";
    intent.RegisterId = "R1";
    intent.RoomNo = "00010201";
    intent.OpenedAt = At("2024-01-10 14:00:00");
    ASSERT_TRUE(store.OpenIntent(intent));
    const Rows intents = SqlRows(dbPath, "select * from T_IssueIntent");

    EXPECT_EQ(store.ForgetGuests(At("2024-02-01 00:00:00")), 3);
    EXPECT_EQ(Names(), (Rows{{"1", "00010201", ""},
                             {"2", "00010202", "Bob"},
                             {"3", "00010203", "Carol"},
                             {"4", "00010204", ""},
                             {"5", "00010205", ""},
                             {"6", "00010206", "Erin"},
                             {"7", "00010207", ""}}));
    // Everything else of a record stays; intents hold no guest's name.
    EXPECT_EQ(SqlRows(dbPath, "select RegisterId, CheckOutTime from T_IssueCardRecord where "
                              "CardNo='1'"),
              (Rows{{"R1", "2024-01-12 12:00:00.000"}}));
    EXPECT_EQ(SqlRows(dbPath, "select * from T_IssueIntent"), intents);
    EXPECT_EQ(Log().back(), "保留期已过，已清除 3 条发卡记录中的客人姓名（住宿在 2024-02-01 "
                            "00:00:00 前结束）");
    // Again: nothing left to forget, nothing said.
    const std::size_t lines = Log().size();
    // A second run over the same cut finds no non-empty names before it, returns 0 and adds no log
    // line.
    EXPECT_EQ(store.ForgetGuests(At("2024-02-01 00:00:00")), 0);
    EXPECT_EQ(Log().size(), lines);
}

TEST_F(RetentionTest, AHistoryOfManyRecordsIsForgottenInSteps) {
    TDoorlockRecordManager store(log, dbPath);
    // Past one step's 500 rows, twice, with recent ones in between.
    SqlExec(dbPath, "with recursive n(i) as (select 1 union all select i+1 from n where i<1203)"
                    " insert into T_IssueCardRecord(CardNo, RoomNo, GuestName, OpratingTime,"
                    " CheckOutTime) select i, '0001', 'Guest', case when i%100=0 then"
                    " '2024-04-30 00:00:00.000' else '2024-01-01 00:00:00.000' end,"
                    " '2024-01-02 00:00:00.000' from n");
    EXPECT_EQ(store.ForgetGuests(At("2024-02-01 00:00:00")), 1203 - 12);
    EXPECT_EQ(SqlRows(dbPath, "select count(*) from T_IssueCardRecord where GuestName<>''"),
              (Rows{{"12"}}));
}

// The file's time of change set to the local time `t`.
void Changed(const std::string& path, TDateTime t) {
    // Builds a local std::tm from the date and hour; minutes and seconds stay zero. tm_isdst=-1
    // lets mktime decide daylight saving. The same instant is set as both access and change time.
    const DateTimeParts p = DecodeDateTime(t);
    std::tm local{};
    local.tm_year = p.Year - 1900;
    local.tm_mon = p.Month - 1;
    local.tm_mday = p.Day;
    local.tm_hour = p.Hour;
    local.tm_isdst = -1;
    const timespec times[2] = {{std::mktime(&local), 0}, {std::mktime(&local), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// With 0 days nothing is cleared or deleted. With 30 days the cut is 30 days before the fixed
// clock: older day logs, rotated .gz ones included, go, as do stays that ended before the cut.
// Newer logs and the open day log stay.
TEST_F(RetentionTest, RunsAtStartAndKeepsEverythingWithoutDays) {
    const struct {
        const char* Name;
        const char* Changed;
    } logs[] = {{"20240101.LOG", "2024-03-01 10:00:00"},
                {"20240301.LOG.1.gz", "2024-03-01 10:00:00"},
                {"20240420.LOG", "2024-04-20 10:00:00"}};
    for (const auto& l : logs) {
        WriteFile(dir.File(l.Name), "x");
        Changed(dir.File(l.Name), At(l.Changed));
    }
    // The day log is written first, so it exists and can be checked to survive the deletion by
    // name.
    log.WriteLog("the day's log");
    {
        TDoorlockRecordManager store(log, dbPath);
        Record(store, "1", "Alice", "2024-03-01 14:00:00", "2024-03-02 12:00:00");
        // A Retention built with 0 days does nothing at start; it is destroyed with this scope
        // before the checks.
        const Retention none(0, log, store, clock);
    }
    EXPECT_EQ(Names(), (Rows{{"1", "00010201", "Alice"}}));
    EXPECT_TRUE(std::filesystem::exists(dir.File("20240101.LOG")));

    // 30 days: before 2024-04-02 09:30.
    TDoorlockRecordManager store(log, dbPath);
    const Retention thirty(30, log, store, clock);
    // Polled, because the start's work on the names is checked only as an outcome.
    EXPECT_TRUE(Eventually([&] { return Names() == Rows{{"1", "00010201", ""}}; }));
    EXPECT_FALSE(std::filesystem::exists(dir.File("20240101.LOG")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("20240301.LOG.1.gz")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("20240420.LOG")));
    EXPECT_TRUE(std::filesystem::exists(log.FileName));
    const auto entries = Log();
    // Each deleted file is logged once, by its name alone.
    EXPECT_EQ(
        std::count(entries.begin(), entries.end(), "已删除超过保留期的日志文件: 20240101.LOG"), 1);
    EXPECT_EQ(
        std::count(entries.begin(), entries.end(), "已删除超过保留期的日志文件: 20240301.LOG.1.gz"),
        1);
}

// Every file that holds guests' names is made for its owner and group only,
// and not by the umask's grace: under 022 and under 000 alike.
TEST(FileModes, FilesHoldingGuestsAreMadeForOwnerAndGroupOnly) {
    // Under umask 022 a plain create would give 0644, and under 000 it would give 0666. Expecting
    // 0640 in both shows the mode is set by the code itself. The old mask is put back after each
    // round.
    for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const mode_t before = ::umask(mask);
        TempDir dir;
        FixedClock clock(At("2024-05-02 09:30:00"));
        {
            TLogFile log(dir.File("20240502.LOG"), clock);
            log.WriteLog("a line");
            TDoorlockRecordManager store(log, dir.File("Client.db"));
            store.AddIssueCardRecord("R1", "1", "00010201", 1, 0, 0, 0, false, "Alice", 0);
            RecordOutbox outbox(dir.File("Outbox.db"));
            RecordWrite w;
            w.GuestName = "Bob";
            outbox.Push(w);
            IniFile(dir.File("Option.ini")).WriteString("SysOption", "RetentionDays", "30");
            // The SQLite -wal and -shm companions are checked too, because they can hold the same
            // guest data as the main files.
            for (const char* name : {"20240502.LOG", "Client.db", "Client.db-wal", "Client.db-shm",
                                     "Outbox.db", "Outbox.db-wal", "Outbox.db-shm", "Option.ini"}) {
                struct stat st {};
                ASSERT_EQ(::stat(dir.File(name).c_str(), &st), 0) << name;
                EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
            }
        }
        ::umask(before);
    }
}

} // namespace
} // namespace keyvane::test
