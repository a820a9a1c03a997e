// Two front desks, each a real keyvaned with its own simulated encoder,
// sharing one PostgreSQL database; the database stopped and a desk killed
// in the middle of a run.

#include "PostgresTestEnv.h"
#include "support/DaemonHome.h"
#include "support/Eventually.h"
#include "support/LogFiles.h"
#include "support/Sql.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <sstream>
#include <thread>

namespace keyvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DesksTest : public ::testing::Test {
  protected:
    std::unique_ptr<DaemonHome> StartDesk() {
        auto desk = std::make_unique<DaemonHome>(
            DaemonHome::Settings{.OptionLines = "RecordStore=" + db.Text + "\r\n"});
        desk->Start();
        return desk;
    }

    // A card for room 0005<room> written at the desk.
    void Issue(DaemonHome& desk, const std::string& room, const std::string& registerId,
               bool copy) {
        const RunResult r = desk.Client(ClientIssueArgs("05", room, copy, registerId));
        EXPECT_EQ(r.Status, 0) << registerId << ": " << r.Out << r.Err;
    }

    // The start written on the card of one issue.
    std::string StartOf(const std::string& registerId) {
        const Rows rows = db.Query("select " + PgTime("LastCheckInTime") +
                                   " from T_IssueCardRecord where RegisterId='" + registerId + "'");
        return rows.size() == 1 ? rows[0][0] : "rows: " + std::to_string(rows.size());
    }
    std::string RoomStart(const std::string& room) {
        const Rows rows = db.Query("select " + PgTime("LastCheckInTime") +
                                   " from T_Room where RoomNo='0005" + room + "'");
        return rows.size() == 1 ? rows[0][0] : "rows: " + std::to_string(rows.size());
    }
    Rows RegisterIds() { return db.Query("select RegisterId from T_IssueCardRecord order by 1"); }

    static void ExpectNoPassword(DaemonHome& desk) {
        EXPECT_EQ(desk.LogText().find(Server().Password()), std::string::npos);
        EXPECT_EQ(desk.DaemonOut().find(Server().Password()), std::string::npos);
        EXPECT_EQ(desk.DaemonErr(), "");
    }

    Database db;
};

// "key=value key=value" with every value shown as ***.
std::string KeysOnly(const std::string& text) {
    std::istringstream in(text);
    std::string shown, pair;
    while (in >> pair)
        shown += (shown.empty() ? "" : " ") + pair.substr(0, pair.find('=')) + "=***";
    return shown;
}

TEST_F(DesksTest, RecordStoreThatCannotBeUsedStopsTheStart) {
    struct Case {
        const char* Name;
        std::string RecordStore;
        std::string Line; // on standard error
    };
    const Case cases[] = {
        {"a password", db.Text + " password=" + Server().Password(),
         "RecordStore 含密码，不予使用（密码请放在 ~/.pgpass）: " + db.Text + " password=***"},
        // No value of a text that does not read is shown: its keys only.
        {"a text that does not read", db.Text + " host='db.example",
         "RecordStore 连接串无法解析: " + KeysOnly(db.Text) + " host=***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        DaemonHome desk(
            DaemonHome::Settings{.OptionLines = "RecordStore=" + c.RecordStore + "\r\n"});
        EXPECT_THROW(desk.Start(), std::runtime_error);
        EXPECT_EQ(desk.WaitForExit(), 1);
        EXPECT_EQ(desk.DaemonErr(), c.Line + "\n");
        EXPECT_EQ(desk.DaemonOut(), "");
        EXPECT_EQ(desk.LogText().find(Server().Password()), std::string::npos);
        EXPECT_FALSE(fs::exists(desk.File("Outbox.db")));
    }
    EXPECT_EQ(db.Query("select count(*) from pg_tables where tablename='t_room'"), (Rows{{"0"}}));
}

TEST_F(DesksTest, CopyAtOneDeskCarriesTheStartOfTheFirstCardAtTheOther) {
    auto a = StartDesk();
    auto b = StartDesk();
    Issue(*a, "0301", "A1", false);
    Issue(*b, "0301", "B1", true);
    EXPECT_EQ(StartOf("B1"), StartOf("A1"));
    EXPECT_EQ(RoomStart("0301"), StartOf("A1"));
    EXPECT_EQ(CountOf(a->LogText(), "新建房间00050301"), 1u);
    EXPECT_EQ(CountOf(b->LogText(), "新建房间"), 0u);
    EXPECT_EQ(CountOf(a->LogText(), "已连接共享记录库: " + db.Text), 1u);
    // Neither desk keeps a Client.db of its own; each keeps a copy of the
    // room starts it has seen.
    EXPECT_FALSE(fs::exists(a->Database()));
    const Rows copy = {{"00050301", StartOf("A1")}};
    EXPECT_TRUE(Eventually([&] {
        return SqlRows(b->File("Outbox.db"), "select RoomNo, LastCheckInTime from RoomCopy") ==
               copy;
    }));
    for (DaemonHome* desk : {a.get(), b.get()}) {
        EXPECT_EQ(desk->Stop(), 0);
        ExpectNoPassword(*desk);
    }
}

TEST_F(DesksTest, BothDesksAtOnce) {
    auto a = StartDesk();
    auto b = StartDesk();

    // A copy for a room without a row at each desk at the same moment: both
    // cards get the one start that holds.
    for (const std::string room : {"0401", "0402", "0403"}) {
        std::latch go(2);
        std::thread atB([&] {
            go.arrive_and_wait();
            Issue(*b, room, "B-" + room, true);
        });
        go.arrive_and_wait();
        Issue(*a, room, "A-" + room, true);
        atB.join();
        EXPECT_EQ(StartOf("A-" + room), StartOf("B-" + room)) << room;
        EXPECT_EQ(RoomStart(room), StartOf("A-" + room)) << room;
    }

    // Then both issue first cards and copies for three rooms for a while.
    std::atomic<int> sent{0};
    const auto until = std::chrono::steady_clock::now() + 4s;
    const auto work = [&](DaemonHome& desk, const std::string& name) {
        for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
            Issue(desk, "04" + std::to_string(10 + i % 3), name + std::to_string(i), i % 2 == 1);
            ++sent;
        }
    };
    std::thread atB([&] { work(*b, "B2-"); });
    work(*a, "A2-");
    atB.join();

    EXPECT_EQ(db.Query("select count(*), count(distinct RegisterId) from T_IssueCardRecord"),
              (Rows{{std::to_string(6 + sent), std::to_string(6 + sent)}}));
    EXPECT_EQ(db.Query("select count(*) from T_Room"),
              db.Query("select count(distinct RoomNo) from T_IssueCardRecord"));
    for (DaemonHome* desk : {a.get(), b.get()}) {
        const std::string log = desk->LogText();
        EXPECT_EQ(CountOf(log, "duplicate key"), 0u);
        EXPECT_EQ(CountOf(log, "暂存本机"), 0u);
        EXPECT_EQ(desk->Stop(), 0);
        ExpectNoPassword(*desk);
    }
}

TEST_F(DesksTest, DatabaseStoppedAndDeskKilledEveryRecordDeliveredOnce) {
    auto a = StartDesk();
    auto b = StartDesk();
    Issue(*a, "0101", "A1", false);
    Issue(*b, "0101", "B1", true); // B now knows the stay of 0101

    const ServerBackAfterwards back;
    Server().Stop();
    Issue(*a, "0102", "A2", false);
    Issue(*a, "0101", "A3", true); // from A's own copy
    Issue(*a, "0103", "A4", false);
    Issue(*a, "0103", "A5", false); // a later stay: delivered after A4's
    Issue(*b, "0101", "B2", true);  // from B's copy
    Issue(*b, "0104", "B3", true);  // a room B never saw: its own start
    {
        const std::string log = a->LogText();
        EXPECT_EQ(CountOf(log, "共享记录库不可用，使用本机保存的开始时间: 房间00050101"), 1u);
        EXPECT_EQ(CountOf(log, "发卡记录暂存本机: 房间"), 4u);
        EXPECT_EQ(CountOf(log, "房间开始时间暂存本机: 房间"), 3u);
    }

    // A dies with its queue; a copy of the queue as it stood is kept, to
    // play a death between the store's commit and the queue's removal.
    a->Kill();
    TempDir saved;
    for (const char* file : {"Outbox.db", "Outbox.db-wal"})
        if (fs::exists(a->File(file)))
            fs::copy_file(a->File(file), saved.File(file));

    Server().Start();
    EXPECT_TRUE(Eventually([&] { return CountOf(b->LogText(), "已连接共享记录库") == 2; }))
        << b->LogText();
    // Each card's intent goes before it, and its close after: two more writes a card.
    EXPECT_EQ(CountOf(b->LogText(), "暂存记录已送达共享记录库: 7条"), 1u);

    a->Start();
    EXPECT_TRUE(Eventually([&] { return CountOf(a->LogText(), "已连接共享记录库") == 2; }))
        << a->LogText();
    EXPECT_EQ(CountOf(a->LogText(), "暂存记录已送达共享记录库: 15条"), 1u);
    const Rows delivered = RegisterIds();
    EXPECT_EQ(db.Query("select count(*), count(ClosedAt) from T_IssueIntent"), (Rows{{"8", "8"}}));
    EXPECT_EQ(delivered, (Rows{{"A1"}, {"A2"}, {"A3"}, {"A4"}, {"A5"}, {"B1"}, {"B2"}, {"B3"}}));

    // The queue comes back as it was before delivery: nothing is taken twice.
    EXPECT_EQ(a->Stop(), 0);
    for (const char* file : {"Outbox.db", "Outbox.db-wal", "Outbox.db-shm"})
        fs::remove(a->File(file));
    for (const char* file : {"Outbox.db", "Outbox.db-wal"})
        if (fs::exists(saved.File(file)))
            fs::copy_file(saved.File(file), a->File(file));
    a->Start();
    EXPECT_TRUE(Eventually([&] { return CountOf(a->LogText(), "已连接共享记录库") == 3; }))
        << a->LogText();
    EXPECT_EQ(CountOf(a->LogText(), "暂存记录此前已送达，不再重复: 15条"), 1u);
    EXPECT_EQ(RegisterIds(), delivered);

    EXPECT_EQ(StartOf("A3"), StartOf("A1"));
    EXPECT_EQ(StartOf("B2"), StartOf("A1"));
    EXPECT_EQ(RoomStart("0101"), StartOf("A1"));
    EXPECT_EQ(RoomStart("0102"), StartOf("A2"));
    EXPECT_LT(StartOf("A4"), StartOf("A5"));
    EXPECT_EQ(RoomStart("0103"), StartOf("A5"));
    EXPECT_EQ(RoomStart("0104"), StartOf("B3"));
    EXPECT_EQ(db.Query("select count(*) from T_Room"), (Rows{{"4"}}));
    for (DaemonHome* desk : {a.get(), b.get()}) {
        EXPECT_EQ(desk->Stop(), 0);
        ExpectNoPassword(*desk);
    }
}

} // namespace
} // namespace keyvane::test
