// The record store's operations on SQLite and on the shared PostgreSQL
// store, the desk's outbox when the shared store does not answer, and the
// connection text, in this process.

#include "PostgresTestEnv.h"
#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"
#include "records/SqliteDatabase.h"
#include "records/shared/ConnectionText.h"
#include "records/shared/PgConnection.h"
#include "records/shared/PostgresRecordStore.h"
#include "records/shared/RecordOutbox.h"
#include "records/shared/StoredText.h"
#include "support/Eventually.h"
#include "support/FixedClock.h"
#include "support/LogFiles.h"
#include "support/Sql.h"
#include "support/TempDir.h"
#include "support/TimeText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace keyvane::test {
namespace {

using namespace std::chrono_literals;

std::string Quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

// A time as the stores write it.
TDateTime Stored(const std::string& text) {
    return TDoorlockRecordManager::TextToDateTime(text).value();
}

// One store as the desk's code sees it, and the same tables as a person
// would query them.
struct StoreUnderTest {
    std::string Name;
    bool Postgres = false;
    TempDir Home;
    FixedClock Clock{At("2024-05-02 09:30:00")};
    TLogFile Log{Home.File("test.LOG"), Clock};
    std::unique_ptr<Database> Db;
    std::unique_ptr<TDoorlockRecordManager> Manager;

    explicit StoreUnderTest(bool postgres)
        : Name(postgres ? "PostgreSQL" : "SQLite"), Postgres(postgres) {
        if (postgres)
            Db = std::make_unique<Database>();
        Manager = TDoorlockRecordManager::Open(Log, Home.Path(), postgres ? Db->Text : "");
    }
    void Exec(const std::string& sql) {
        if (Postgres) {
            Db->Query(sql);
        } else {
            SqliteDatabase file(Home.File("Client.db"));
            file.Exec(sql.c_str());
        }
    }
    Rows Query(const std::string& sql) {
        return Postgres ? Db->Query(sql) : SqlRows(Home.File("Client.db"), sql);
    }
    std::string Time(const std::string& column) const { return Postgres ? PgTime(column) : column; }
    std::vector<std::string> RoomTimes(const std::string& room) {
        std::vector<std::string> times;
        for (const auto& row : Query("select " + Time("LastCheckInTime") +
                                     " from T_Room where RoomNo=" + Quoted(room)))
            times.push_back(row[0]);
        std::sort(times.begin(), times.end());
        return times;
    }
};

TEST(RecordStoresTest, TheFourOperationsAndTheLookUpOrAddOnBothStores) {
    const std::string t1 = "2024-05-01 13:50:00.250", t2 = "2024-05-03 08:00:00.000";
    enum class Op { Get, GetOrAdd, Set, Add };
    struct Case {
        const char* Name;
        std::string Room;
        std::vector<std::string> Before; // the room's rows
        Op What;
        std::string Result;             // of Get and GetOrAdd: the time, "0" for none
        std::vector<std::string> After; // the room's rows
        std::vector<std::string> Log;
    };
    const std::string quote = "x' or '1'='1";
    const std::vector<Case> cases = {
        {"get, no row", "r01", {}, Op::Get, "0", {}, {}},
        {"get, a row to the millisecond", "r02", {t1}, Op::Get, t1, {t1}, {}},
        {"get-or-add, no row: added", "r03", {}, Op::GetOrAdd, t2, {t2}, {"新建房间r03"}},
        {"get-or-add, a row: kept", "r04", {t1}, Op::GetOrAdd, t1, {t1}, {}},
        {"get, a row without a time", "r09", {"NULL"}, Op::Get, "0", {"NULL"}, {}},
        {"get-or-add, a row without a time: given one",
         "r10",
         {"NULL"},
         Op::GetOrAdd,
         t2,
         {t2},
         {}},
        {"set, no row: added", "r05", {}, Op::Set, "", {t2}, {"新建房间r05"}},
        {"set, a row: updated", "r06", {t1}, Op::Set, "", {t2}, {}},
        // A first card begins the room's newest stay, whatever a clock said
        // before.
        {"set, a later row: updated", "r11", {"2024-05-04 08:00:00.000"}, Op::Set, "", {t2}, {}},
        {"add, no row", "r07", {}, Op::Add, "", {t2}, {"新建房间r07"}},
        {"add, a row", "r08", {t1}, Op::Add, "", {t1, t2}, {"新建房间r08"}},
        {"set, a key with quotes", quote, {}, Op::Set, "", {t2}, {"新建房间" + quote}},
        {"get-or-add, a key with quotes", quote, {t2}, Op::GetOrAdd, t2, {t2}, {}},
    };
    for (const bool postgres : {false, true}) {
        StoreUnderTest store(postgres);
        SCOPED_TRACE(store.Name);
        ASSERT_TRUE(store.Manager->IsOpen());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Name);
            store.Exec("delete from T_Room where RoomNo=" + Quoted(c.Room));
            for (const std::string& t : c.Before)
                store.Exec("insert into T_Room(RoomNo, LastCheckInTime) values(" + Quoted(c.Room) +
                           ", " + (t == "NULL" ? t : Quoted(t)) + ")");
            const auto logBefore = LogEntries(store.Log.FileName).size();
            TDoorlockRecordManager& m = *store.Manager;
            std::string result;
            switch (c.What) {
            case Op::Get: {
                const TDateTime t = m.GetLastCheckInTime(c.Room);
                result = t == 0 ? "0" : Text(t);
                break;
            }
            case Op::GetOrAdd:
                result = Text(m.GetOrAddLastCheckInTime(c.Room, Stored(t2)));
                break;
            case Op::Set:
                m.SetLastCheckInTime(c.Room, Stored(t2));
                break;
            case Op::Add:
                m.AddRoom(c.Room, Stored(t2));
                break;
            }
            // The shared store's key on RoomNo refuses a second row, and
            // says what it refused.
            const bool refused = postgres && c.What == Op::Add && !c.Before.empty();
            const std::vector<std::string> refusal = {
                "duplicate key value violates unique constraint \"t_room_pkey\"",
                "记录未保存: 房间开始时间 RoomNo='" + c.Room + "' LastCheckInTime='" + t2 + "'"};
            EXPECT_EQ(result, c.Result);
            EXPECT_EQ(store.RoomTimes(c.Room), refused ? c.Before : c.After);
            auto log = LogEntries(store.Log.FileName);
            log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(logBefore));
            EXPECT_EQ(log, refused ? refusal : c.Log);
        }

        // The issue record, every value as it went in.
        store.Manager->AddIssueCardRecord("", "4660", quote, 1, Stored(t1),
                                          At("2024-05-01 14:00:00"), At("2024-05-03 12:30:00"),
                                          true, "张三", At("2024-05-02 09:30:07"));
        const std::string isCopy = postgres ? "IsCopy::int" : "IsCopy";
        EXPECT_EQ(store.Query("select RegisterId, CardNo, RoomNo, CardType, " +
                              store.Time("LastCheckInTime") + ", " + store.Time("CheckInTime") +
                              ", " + store.Time("CheckOutTime") + ", " + isCopy + ", GuestName, " +
                              store.Time("OpratingTime") + " from T_IssueCardRecord"),
                  (Rows{{"", "4660", quote, "1", t1, "2024-05-01 14:00:00.000",
                         "2024-05-03 12:30:00.000", "1", "张三", "2024-05-02 09:30:07.000"}}));
    }
}

TEST(RecordStoresTest, TextsWithAZeroCharacterAreKeptExactly) {
    // A request's "&#0;" is a zero character: room 02&#0;6 on floor 02 of
    // building 00 is not room 000202, and "A&#0;B" is a name of three.
    const std::string room = std::string("000202") + '\0' + "6";
    const std::string name("A\0B", 3);
    const Rows held = {{"&#0;", room, name}};
    for (const bool postgres : {false, true}) {
        StoreUnderTest store(postgres);
        SCOPED_TRACE(store.Name);
        TDoorlockRecordManager& m = *store.Manager;
        m.SetLastCheckInTime(room, At("2024-05-01 10:00:00"));
        m.SetLastCheckInTime("000202", At("2024-05-02 10:00:00"));
        EXPECT_EQ(m.GetLastCheckInTime(room), At("2024-05-01 10:00:00"));
        EXPECT_EQ(m.GetOrAddLastCheckInTime(room, 1), At("2024-05-01 10:00:00"));
        EXPECT_EQ(m.GetLastCheckInTime("000202"), At("2024-05-02 10:00:00"));
        m.AddIssueCardRecord("&#0;", "0", room, 1, 1, 1, 1, false, name, 2);

        const std::string records = "select RegisterId, RoomNo, GuestName from T_IssueCardRecord";
        Rows back;
        if (postgres) {
            // In psql: the request's own reference, and an ordinary text as it is.
            EXPECT_EQ(store.Query("select RoomNo from T_Room order by 1"),
                      (Rows{{"000202"}, {"000202&#0;6"}}));
            const Rows stored = store.Query(records);
            EXPECT_EQ(stored, (Rows{{"&#38;#0;", "000202&#0;6", "A&#0;B"}}));
            for (const auto& row : stored) {
                back.emplace_back();
                for (const std::string& value : row)
                    back.back().push_back(FromStoredText(value));
            }
        } else {
            // Byte for byte in Client.db.
            EXPECT_EQ(store.Query("select hex(RoomNo) from T_Room order by 1"),
                      (Rows{{"303030323032"},
                            {"30303032303200"
                             "36"}}));
            EXPECT_EQ(store.Query("select hex(RegisterId), hex(RoomNo), hex(GuestName) from "
                                  "T_IssueCardRecord"),
                      (Rows{{"2623303B", "3030303230320036", "410042"}}));
            back = held;
        }
        EXPECT_EQ(back, held);
    }
}

TEST(StoredTextTest, ZeroCharactersAreStoredAsReferencesAndComeBack) {
    struct Case {
        std::string Text;
        std::string Stored;
    };
    const Case cases[] = {
        // Every text without a zero character or a "&#...#0;" as it is.
        {"", ""},
        {"00010208", "00010208"},
        {"张三 & 李四; &#1; &amp; &#0 &#38;", "张三 & 李四; &#1; &amp; &#0 &#38;"},
        {std::string("A\0B", 3), "A&#0;B"},
        {std::string("\0\0", 2), "&#0;&#0;"},
        {std::string("&\0", 2), "&&#0;"},
        {std::string("&#38;\0", 6), "&#38;&#0;"},
        // The reference itself, in the text, is told from a zero character.
        {"&#0;", "&#38;#0;"},
        {"&#38;#0;", "&#38;#38;#0;"},
        {"a&#38;#38;#0;b", "a&#38;#38;#38;#0;b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Stored);
        EXPECT_EQ(ToStoredText(c.Text), c.Stored);
        EXPECT_EQ(FromStoredText(c.Stored), c.Text);
    }
}

TEST(RecordStoresTest, EndedStaysAndTheLatestIssueRecordOnBothStores) {
    const std::string t1 = "2024-05-01 13:50:00.000", t2 = "2024-05-04 08:00:00.000";
    for (const bool postgres : {false, true}) {
        StoreUnderTest store(postgres);
        SCOPED_TRACE(store.Name);
        TDoorlockRecordManager& m = *store.Manager;
        m.SetLastCheckInTime("00020208", Stored(t1));
        m.EndStay("00020208", At("2024-05-03 12:00:00"));
        // The row stays, without a time: a copy after the end starts its own stay.
        EXPECT_EQ(store.RoomTimes("00020208"), (std::vector<std::string>{"NULL"}));
        EXPECT_EQ(m.GetLastCheckInTime("00020208"), 0);
        EXPECT_EQ(Text(m.GetOrAddLastCheckInTime("00020208", Stored(t2))), t2);
        // A room that never had a stay has none to end.
        m.EndStay("00020209", At("2024-05-03 12:00:00"));
        EXPECT_EQ(m.GetLastCheckInTime("00020209"), 0);

        struct Issued {
            const char* CardNo;
            const char* RoomNo;
            const char* Guest;
            const char* At;
        };
        for (const Issued& i : {Issued{"17", "00020208", "old stay", "2024-05-01 14:00:00"},
                                Issued{"17", "00020208", "new stay", "2024-05-04 08:00:00"},
                                Issued{"17", "01030301", "other room", "2024-05-02 08:00:00"},
                                Issued{"18", "00020208", "other card", "2024-05-05 08:00:00"},
                                Issued{"0", "00020208", "failed", "2024-05-06 08:00:00"}})
            m.AddIssueCardRecord("G" + std::string(i.Guest), i.CardNo, i.RoomNo, 1, 1, 1,
                                 At("2024-05-09 12:00:00"), false, i.Guest, At(i.At));
        struct Look {
            const char* CardNo;
            const char* RoomCode;
            const char* Guest; // "" for none
        };
        for (const Look& l : {Look{"17", "0208", "new stay"}, Look{"17", "0301", "other room"},
                              Look{"17", "", "new stay"}, Look{"17", "0209", ""},
                              Look{"19", "", ""}, Look{"18", "00020208", "other card"}}) {
            SCOPED_TRACE(std::string(l.CardNo) + "/" + l.RoomCode);
            const auto found = m.LatestIssueCardRecord(l.CardNo, l.RoomCode);
            ASSERT_EQ(found.has_value(), *l.Guest != 0);
            if (!found)
                continue;
            EXPECT_EQ(found->GuestName, l.Guest);
            EXPECT_EQ(found->RegisterId, "G" + std::string(l.Guest));
            EXPECT_EQ(found->CardNo, l.CardNo);
            EXPECT_EQ(Text(found->CheckOutTime), "2024-05-09 12:00:00.000");
        }
        EXPECT_EQ(m.LatestIssueCardRecord("17", "0208")->RoomNo, "00020208");
        // Nothing failed: the one room added is all the store said.
        auto lines = LogEntries(store.Log.FileName);
        std::erase_if(lines, [](const auto& l) { return l.starts_with("已连接共享记录库: "); });
        EXPECT_EQ(lines, (std::vector<std::string>{"新建房间00020208"}));
    }
}

IssueIntent AnIntent(const std::string& token) {
    IssueIntent intent;
    intent.Token = token;
    intent.RegisterId = "R'1";
    intent.RoomNo = "00010208";
    intent.CheckInTime = At("2024-05-01 14:00:00");
    intent.CheckOutTime = At("2024-05-03 12:00:00");
    intent.Request = "FIAS KR";
    intent.OpenedAt = At("2024-05-02 09:30:00");
    return intent;
}

// Intents beside the issue record on both stores: stored once however often
// delivered, closed once, this desk's open ones found, said and closed as
// interrupted at the next start, and kept.
TEST(RecordStoresTest, IssueIntentsOnBothStores) {
    for (const bool postgres : {false, true}) {
        StoreUnderTest store(postgres);
        SCOPED_TRACE(store.Name);
        TDoorlockRecordManager& m = *store.Manager;
        ASSERT_TRUE(m.OpenIntent(AnIntent("a1")));
        ASSERT_TRUE(m.OpenIntent(AnIntent("a1")));
        ASSERT_TRUE(m.OpenIntent(AnIntent("a2")));
        m.CloseIntent("a2", "00010208", "4660", TDoorlockRecordManager::IntentWritten,
                      At("2024-05-02 09:30:02"));
        m.CloseIntent("a2", "00010208", "", TDoorlockRecordManager::IntentInterrupted,
                      At("2024-05-02 09:40:00"));
        const auto open = m.OpenIntents();
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].Token, "a1");
        EXPECT_EQ(open[0].RegisterId, "R'1");
        EXPECT_EQ(open[0].Desk, m.Desk);
        EXPECT_EQ(open[0].Request, "FIAS KR");
        EXPECT_EQ(Text(open[0].CheckOutTime), "2024-05-03 12:00:00.000");

        m.ReportOpenIntents(At("2024-05-02 10:00:00"));
        EXPECT_TRUE(m.OpenIntents().empty());
        EXPECT_EQ(store.Query("select Token, coalesce(CardNo, 'null'), Outcome, " +
                              store.Time("ClosedAt") + " from T_IssueIntent order by Token"),
                  (Rows{{"a1", "", "中断", "2024-05-02 10:00:00.000"},
                        {"a2", "4660", "已写卡", "2024-05-02 09:30:02.000"}}));
        auto lines = LogEntries(store.Log.FileName);
        std::erase_if(lines, [](const auto& l) { return l.starts_with("已连接共享记录库: "); });
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "上次运行未完成的发卡，卡片可能已写入而卡号未记录: 房间00010208 "
                             "入住2024-05-01 14:00:00 退房2024-05-03 12:00:00 登记号R'1 "
                             "请求FIAS KR 开始于2024-05-02 09:30:00"}));
    }
}

// Retention: the issue records of stays over before the cut lose the
// guest's name, keeping the rest; a stay still running keeps it.
TEST(RecordStoresTest, GuestsOfStaysOverBeforeTheCutAreForgottenOnBothStores) {
    for (const bool postgres : {false, true}) {
        StoreUnderTest store(postgres);
        SCOPED_TRACE(store.Name);
        TDoorlockRecordManager& m = *store.Manager;
        const struct {
            const char* Card;
            const char* Guest;
            const char* Issued;
            const char* CheckOut;
        } records[] = {
            {"1", "Alice", "2024-01-10 14:00:00", "2024-01-12 12:00:00"},
            {"2", "Bob", "2024-01-10 14:00:00", "2024-06-01 12:00:00"},
            {"3", "Carol", "2024-04-20 14:00:00", "2024-04-22 12:00:00"},
            {"4", "张三", "2024-01-31 23:59:59", "2024-01-31 23:59:59"},
        };
        for (const auto& r : records)
            m.AddIssueCardRecord(std::string("R") + r.Card, r.Card, "0001020" + std::string(r.Card),
                                 1, At(r.Issued), At(r.Issued), At(r.CheckOut), false, r.Guest,
                                 At(r.Issued));
        EXPECT_EQ(m.ForgetGuests(At("2024-02-01 00:00:00")), 2);
        EXPECT_EQ(store.Query("select CardNo, RoomNo, RegisterId, GuestName from T_IssueCardRecord"
                              " order by CardNo"),
                  (Rows{{"1", "00010201", "R1", ""},
                        {"2", "00010202", "R2", "Bob"},
                        {"3", "00010203", "R3", "Carol"},
                        {"4", "00010204", "R4", ""}}));
        EXPECT_EQ(
            LogEntries(store.Log.FileName).back(),
            "保留期已过，已清除 2 条发卡记录中的客人姓名（住宿在 2024-02-01 00:00:00 前结束）");
    }
}

// The shared store forgets through one function, a security definer whose
// search path is the system's: a desk's role that may not change the
// history can be let call it, and nothing else.
TEST(SharedStoreTest, ForgettingGoesThroughOneFunctionThatALesserRoleMayBeLetCall) {
    Database db;
    TempDir home;
    TLogFile log(home.File("test.LOG"));
    auto m = TDoorlockRecordManager::Open(log, home.Path(), db.Text);
    ASSERT_TRUE(m->IsOpen());
    m->AddIssueCardRecord("R1", "1", "00010201", 1, 0, 0, At("2024-01-02 12:00:00"), false, "Alice",
                          At("2024-01-01 12:00:00"));
    EXPECT_EQ(db.Query("select prosecdef, proconfig from pg_proc where proname="
                       "'keyvane_forget_guests'"),
              (Rows{{"t", "{\"search_path=pg_catalog, pg_temp\"}"}}));
    EXPECT_EQ(db.Query("select has_function_privilege('public',"
                       " 'keyvane_forget_guests(timestamp)', 'execute')"),
              (Rows{{"f"}}));
    const std::string role = "forgets_" + db.Name;
    db.Query("create role " + role + " nologin; grant usage on schema public to " + role +
             "; grant execute on function keyvane_forget_guests(timestamp) to " + role);
    EXPECT_THROW(db.Query("set role " + role + "; update T_IssueCardRecord set GuestName=''"),
                 std::runtime_error);
    EXPECT_EQ(
        db.Query("set role " + role + "; select keyvane_forget_guests('2024-02-01 00:00:00')"),
        (Rows{{"1"}}));
    EXPECT_EQ(db.Query("select CardNo, GuestName from T_IssueCardRecord"), (Rows{{"1", ""}}));
    db.Query("drop owned by " + role + "; drop role " + role);

    // Made when missing, never replaced: a second desk finds it.
    db.Query("create or replace function keyvane_forget_guests(before timestamp) returns bigint"
             " language sql as 'select 41::bigint'");
    auto again = TDoorlockRecordManager::Open(log, home.Path(), db.Text);
    EXPECT_EQ(again->ForgetGuests(At("2024-02-01 00:00:00")), 41);
}

// Records still waiting in the outbox lose the guest's name there too, while
// the store is away, and reach it without.
TEST(SharedStoreTest, GuestsWaitingInTheOutboxAreForgottenThere) {
    Database db;
    TempDir home;
    TLogFile log(home.File("test.LOG"));
    auto m = TDoorlockRecordManager::Open(log, home.Path(), db.Text);
    ASSERT_TRUE(m->IsOpen());
    const ServerBackAfterwards back;
    Server().Stop();
    m->AddIssueCardRecord("R1", "1", "00010201", 1, 0, 0, At("2024-01-02 12:00:00"), false, "Alice",
                          At("2024-01-01 12:00:00"));
    m->AddIssueCardRecord("R2", "2", "00010202", 1, 0, 0, At("2024-04-02 12:00:00"), false, "Bob",
                          At("2024-04-01 12:00:00"));
    EXPECT_EQ(SqlRows(home.File("Outbox.db"), "select CardNo, GuestName from Outbox order by Id"),
              (Rows{{"1", "Alice"}, {"2", "Bob"}}));
    const auto before = LogEntries(log.FileName).size();
    EXPECT_EQ(m->ForgetGuests(At("2024-02-01 00:00:00")), 0) << "the store's part failed";
    EXPECT_EQ(SqlRows(home.File("Outbox.db"), "select CardNo, GuestName from Outbox order by Id"),
              (Rows{{"1", ""}, {"2", "Bob"}}));
    // The store's failure is said (the delivery thread may say its own too).
    const auto lines = LogEntries(log.FileName);
    EXPECT_GT(lines.size(), before);
    EXPECT_NE(lines.back().find("failed"), std::string::npos) << lines.back();

    Server().Start();
    ASSERT_TRUE(Eventually([&] { return m->IsOpen(); }));
    EXPECT_EQ(db.Query("select CardNo, GuestName from T_IssueCardRecord order by CardNo"),
              (Rows{{"1", ""}, {"2", "Bob"}}));
}

TEST(RecordStoresTest, SharedTablesReadPlainlyInPsql) {
    StoreUnderTest store(true);
    store.Manager->SetLastCheckInTime("00010208", At("2024-05-01 13:50:00"));
    // Unquoted names, times as timestamps.
    EXPECT_EQ(store.Db->Query("select roomno, lastcheckintime::text from t_room"),
              (Rows{{"00010208", "2024-05-01 13:50:00"}}));
    EXPECT_EQ(store.Db->Query("select data_type from information_schema.columns where "
                              "table_name='t_issuecardrecord' and column_name='opratingtime'"),
              (Rows{{"timestamp without time zone"}}));
    // The key on RoomNo.
    EXPECT_EQ(store.Db->Query("select a.attname from pg_index i join pg_attribute a on "
                              "a.attrelid=i.indrelid and a.attnum=any(i.indkey) where "
                              "i.indrelid='t_room'::regclass and i.indisunique"),
              (Rows{{"roomno"}}));
}

TEST(RecordStoresTest, ExistingSharedTablesAreNotAltered) {
    Database db;
    db.Query("create table T_Room(RoomNo varchar(20), LastCheckInTime timestamp, Note text);"
             "insert into T_Room values('00010208', '2024-05-01 13:50:00', 'kept');"
             "create table T_IssueCardRecord(RegisterId text, CardNo text, RoomNo text)");
    const std::string schema = "select table_name, column_name, data_type from "
                               "information_schema.columns where table_schema='public' and "
                               "table_name like 't\\_%' order by 1, 2";
    const Rows before = db.Query(schema);
    TempDir home;
    TLogFile log(home.File("test.LOG"));
    auto m = TDoorlockRecordManager::Open(log, home.Path(), db.Text);
    EXPECT_EQ(m->GetOrAddLastCheckInTime("00010208", 1), At("2024-05-01 13:50:00"));
    // A column the table lacks fails that operation alone, with the server's text.
    m->AddIssueCardRecord("R", "1", "00010208", 1, 1, 1, 1, false, "G", 1);
    const auto lines = LogEntries(log.FileName);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "column \"cardtype\" of relation \"t_issuecardrecord\" does not exist"),
              1);
    // Without a key, the room's lock alone keeps it to one row.
    m->GetOrAddLastCheckInTime("00010209", At("2024-05-02 10:00:00"));
    m->GetOrAddLastCheckInTime("00010209", At("2024-05-02 11:00:00"));
    EXPECT_EQ(db.Query("select count(*) from T_Room where RoomNo='00010209'"), (Rows{{"1"}}));
    m.reset();
    Rows after = db.Query(schema);
    // Our own bookkeeping tables are the additions.
    std::erase_if(after, [](const auto& row) {
        return row[0] == "t_recorddelivery" || row[0] == "t_roomstayend" ||
               row[0] == "t_issueintent";
    });
    EXPECT_EQ(after, before);
    EXPECT_EQ(db.Query("select Note from T_Room where RoomNo='00010208'"), (Rows{{"kept"}}));
}

TEST(RecordStoresTest, TwoDesksAtOnceOnANewRoomAddItOnce) {
    // Two desks' stores, each with its own connection, released together for
    // each room: a look-up and an add, or an update and an add, that another
    // desk could get between would give two starts, or a refused second row.
    Database db;
    TempDir homeA, homeB;
    TLogFile logA(homeA.File("test.LOG")), logB(homeB.File("test.LOG"));
    auto a = TDoorlockRecordManager::Open(logA, homeA.Path(), db.Text);
    auto b = TDoorlockRecordManager::Open(logB, homeB.Path(), db.Text);
    constexpr int Rooms = 200;
    std::vector<TDateTime> startsA(Rooms), startsB(Rooms);
    std::barrier together(2);
    const auto desk = [&](TDoorlockRecordManager& m, std::vector<TDateTime>& starts, int own) {
        for (int i = 0; i < Rooms; ++i) {
            together.arrive_and_wait();
            starts[i] = m.GetOrAddLastCheckInTime("copy" + std::to_string(i), 45000 + own);
            together.arrive_and_wait();
            m.SetLastCheckInTime("new" + std::to_string(i), 45000 + own);
        }
    };
    std::thread atB([&] { desk(*b, startsB, 2); });
    desk(*a, startsA, 1);
    atB.join();
    EXPECT_EQ(startsA, startsB);
    EXPECT_EQ(db.Query("select count(*), count(distinct RoomNo) from T_Room"),
              (Rows{{std::to_string(2 * Rooms), std::to_string(2 * Rooms)}}));
    // Each room added once, by one desk or the other, and nothing failed:
    // beyond the connected lines, only "新建房间".
    auto lines = LogEntries(logA.FileName);
    const auto linesB = LogEntries(logB.FileName);
    lines.insert(lines.end(), linesB.begin(), linesB.end());
    EXPECT_EQ(lines.size(), 2u + 2 * Rooms);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("新建房间"); }),
              2 * Rooms);
}

TEST(ConnectionTextTest, PasswordsAreNeverShownAndNeverTaken) {
    struct Case {
        std::string Text;
        std::string Masked;
        bool Usable;
    };
    const Case cases[] = {
        {"postgresql://keyvane@db.example/hotel?sslmode=verify-full",
         "postgresql://keyvane@db.example/hotel?sslmode=verify-full", true},
        // Another computer without verify-full: nothing to mask, not taken.
        {"postgresql://keyvane@db.example/hotel", "postgresql://keyvane@db.example/hotel", false},
        {"postgresql://keyvane:s3cret@db.example:5433/hotel",
         "postgresql://keyvane:***@db.example:5433/hotel", false},
        {"postgresql://db.example/hotel?user=keyvane&password=s3cret&sslmode=require",
         "postgresql://db.example/hotel?user=keyvane&password=***&sslmode=require", false},
        {"postgresql://keyvane:s3c@r/et@db.example/hotel",
         "postgresql://keyvane:***@db.example/hotel", false},
        {"host=db.example dbname=hotel user=keyvane passfile=/etc/keyvane/pgpass "
         "sslmode=verify-full",
         "host=db.example dbname=hotel user=keyvane passfile=/etc/keyvane/pgpass "
         "sslmode=verify-full",
         true},
        {"host=db.example password=s3cret dbname=hotel",
         "host=db.example password=*** dbname=hotel", false},
        {"host=db.example password = 's3 c\\'ret' dbname=hotel",
         "host=db.example password = *** dbname=hotel", false},
        // Texts that libpq does not read show no value at all: a misspelt or
        // upper-case key may hold a password.
        {"host=db.example password='s3cret", "host=*** password=***", false},
        {"PASSWORD=s3cret host=db.example", "PASSWORD=*** host=***", false},
        {"host=db.example passwrd=s3cret", "host=*** passwrd=***", false},
        {"postgresql://keyvane:s3cret@db.example/hotel?passwrod=s3cret", "postgresql://***", false},
        {"dbname='postgresql://keyvane:s3cret@db.example/hotel'",
         "dbname='postgresql://keyvane:***@db.example/hotel'", true},
        {"host=db.example password s3cret", "host=*** *** ***", false},
        {"hotel", "hotel", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(MaskConnectionText(c.Text), c.Masked);
        const std::string problem = ConnectionTextProblem(c.Text);
        EXPECT_EQ(problem.empty(), c.Usable) << problem;
        EXPECT_EQ(problem.find("s3c"), std::string::npos) << problem;
    }
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(SharedStoreTest, HangingDatabaseQueuesAndDeliversInOrder) {
    Database db;
    TempDir home;
    TLogFile log(home.File("test.LOG"));
    auto m = TDoorlockRecordManager::Open(log, home.Path(), db.Text);
    ASSERT_TRUE(m->IsOpen());
    EXPECT_EQ(LogEntries(log.FileName), (std::vector<std::string>{"已连接共享记录库: " + db.Text}));
    m->SetLastCheckInTime("r1", At("2024-05-01 10:00:00"));

    // A server that takes connections but never answers: each call ends at
    // the desk's limit, the first with its failure, then without waiting.
    const ServerBackAfterwards back;
    Server().Pause();
    m->SetLastCheckInTime("r2", At("2024-05-01 11:00:00"));
    EXPECT_FALSE(m->IsOpen());
    EXPECT_EQ(m->GetOrAddLastCheckInTime("r1", At("2024-05-02 09:00:00")),
              At("2024-05-01 10:00:00"));
    EXPECT_EQ(m->GetOrAddLastCheckInTime("r2", At("2024-05-02 09:00:00")),
              At("2024-05-01 11:00:00"));
    m->AddIssueCardRecord("R1", "17", "r1", 1, At("2024-05-01 10:00:00"), 1, 1, true, "G", 2);
    m->SetLastCheckInTime("r2", At("2024-05-01 12:00:00"));
    EXPECT_EQ(SqlRows(home.File("Outbox.db"), "select Kind, RoomNo from Outbox order by Id"),
              (Rows{{"SetLastCheckInTime", "r2"},
                    {"AddIssueCardRecord", "r1"},
                    {"SetLastCheckInTime", "r2"}}));
    EXPECT_EQ(
        LogEntries(log.FileName),
        (std::vector<std::string>{"已连接共享记录库: " + db.Text, "新建房间r1",
                                  "共享记录库无应答，已断开", "房间开始时间暂存本机: 房间r2",
                                  "共享记录库不可用，使用本机保存的开始时间: 房间r1",
                                  "共享记录库不可用，使用本机保存的开始时间: 房间r2",
                                  "发卡记录暂存本机: 房间r1", "房间开始时间暂存本机: 房间r2"}));

    Server().Resume();
    ASSERT_TRUE(Eventually([&] { return m->IsOpen(); }));
    EXPECT_EQ(SqlRows(home.File("Outbox.db"), "select count(*) from Outbox"), (Rows{{"0"}}));
    // In order: the later start of r2 holds.
    EXPECT_EQ(db.Query("select RoomNo, " + PgTime("LastCheckInTime") + " from T_Room order by 1"),
              (Rows{{"r1", "2024-05-01 10:00:00.000"}, {"r2", "2024-05-01 12:00:00.000"}}));
    EXPECT_EQ(db.Query("select RegisterId, CardNo from T_IssueCardRecord"), (Rows{{"R1", "17"}}));
    // The write that was waiting for an answer when the server stopped may
    // have been committed once it went on: its delivery then finds it there.
    const auto lines = LogEntries(log.FileName);
    int delivered = 0;
    for (const std::string& line : lines)
        for (const std::string said :
             {"暂存记录已送达共享记录库: ", "暂存记录此前已送达，不再重复: "})
            if (line.starts_with(said))
                delivered += std::stoi(line.substr(said.size()));
    EXPECT_EQ(delivered, 3);
    EXPECT_EQ(lines.back(), "已连接共享记录库: " + db.Text);

    // And the desk goes to the store again at once.
    m->AddIssueCardRecord("R2", "18", "r2", 1, 1, 1, 1, false, "G", 3);
    EXPECT_EQ(db.Query("select count(*) from T_IssueCardRecord"), (Rows{{"2"}}));
}

// While the shared store does not answer, an intent is durably stored in the
// desk's outbox (synced before the card is written), counts as open there,
// and reaches the store in order; with neither, the card is refused.
TEST(SharedStoreTest, IntentsWhileTheStoreIsAwayGoToTheOutbox) {
    Database db;
    TempDir home;
    TLogFile log(home.File("test.LOG"));
    auto m = TDoorlockRecordManager::Open(log, home.Path(), db.Text);
    ASSERT_TRUE(m->IsOpen());
    const ServerBackAfterwards back;
    Server().Pause();
    ASSERT_TRUE(m->OpenIntent(AnIntent("b1")));
    EXPECT_FALSE(m->IsOpen());
    ASSERT_TRUE(m->OpenIntent(AnIntent("b2")));
    m->CloseIntent("b2", "00010208", "4660", TDoorlockRecordManager::IntentWritten,
                   At("2024-05-02 09:30:02"));
    EXPECT_EQ(SqlRows(home.File("Outbox.db"), "select Kind, Token, Desk from Outbox order by Id"),
              (Rows{{"OpenIntent", "b1", m->Desk},
                    {"OpenIntent", "b2", m->Desk},
                    {"CloseIntent", "b2", ""}}));
    auto open = m->OpenIntents();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].Token, "b1");
    EXPECT_TRUE(Has(LogEntries(log.FileName), "发卡意图暂存本机: 房间00010208"));

    Server().Resume();
    ASSERT_TRUE(Eventually([&] { return m->IsOpen(); }));
    EXPECT_EQ(db.Query("select Token, coalesce(CardNo, 'null'), coalesce(Outcome, 'null') from "
                       "T_IssueIntent order by Token"),
              (Rows{{"b1", "null", "null"}, {"b2", "4660", "已写卡"}}));
    open = m->OpenIntents();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].Token, "b1");
    EXPECT_EQ(open[0].RegisterId, "R'1");
}

TEST(SharedStoreTest, IntentThatNeitherTheStoreNorTheOutboxTakesIsRefused) {
    Database db;
    TempDir home;
    std::filesystem::create_directory(home.File("Outbox.db")); // no file can be made there
    TLogFile log(home.File("test.LOG"));
    auto m = TDoorlockRecordManager::Open(log, home.Path(), db.Text);
    const ServerBackAfterwards back;
    Server().Pause();
    EXPECT_FALSE(m->OpenIntent(AnIntent("c1")));
    Server().Resume();
}

TEST(SharedStoreTest, WriteWhoseAnswerWasLostIsNotTakenTwice) {
    Database db;
    TempDir home;
    // The write reached the store, but the desk never heard so and queued it.
    RecordWrite w;
    w.What = RecordWrite::Kind::AddIssueCardRecord;
    w.Token = PostgresRecordStore::NewToken();
    w.RegisterId = "R1";
    w.RoomNo = "00010208";
    PostgresRecordStore(db.Text, PgLimits{}).Apply(w);
    RecordWrite set = RecordWrite::Room(RecordWrite::Kind::SetLastCheckInTime, "00010208",
                                        At("2024-05-01 13:50:00"));
    set.Token = PostgresRecordStore::NewToken();
    {
        RecordOutbox outbox(home.File("Outbox.db"));
        outbox.Push(w);
        outbox.Push(set);
    }

    TLogFile log(home.File("test.LOG"));
    auto m = TDoorlockRecordManager::Open(log, home.Path(), db.Text);
    ASSERT_TRUE(Eventually([&] { return m->IsOpen(); }));
    EXPECT_EQ(db.Query("select RegisterId from T_IssueCardRecord"), (Rows{{"R1"}}));
    EXPECT_EQ(db.Query("select RoomNo from T_Room"), (Rows{{"00010208"}}));
    const auto lines = LogEntries(log.FileName);
    EXPECT_TRUE(Has(lines, "暂存记录已送达共享记录库: 1条"));
    EXPECT_TRUE(Has(lines, "暂存记录此前已送达，不再重复: 1条"));
    EXPECT_TRUE(Has(lines, "新建房间00010208"));
}

TEST(SharedStoreTest, DeliveredStartNeverReplacesALaterOne) {
    // This desk issued first cards while it could not reach the store; the
    // rooms' rows are as the other desks left them meanwhile.
    const std::string t1 = "2024-05-01 10:00:00.000", t2 = "2024-05-02 10:00:00.000",
                      t3 = "2024-05-03 10:00:00.000";
    struct Case {
        const char* Name;
        std::string Room;
        std::string Stored; // "" for no row
        std::string Queued;
        std::string After;
    };
    const Case cases[] = {
        {"a later stay begun at another desk: kept", "r1", t3, t2, t3},
        {"an earlier stay: moves on", "r2", t1, t2, t2},
        {"no row: added", "r3", "", t2, t2},
        {"a row without a time: given one", "r4", "NULL", t2, t2},
    };
    Database db;
    PostgresRecordStore(db.Text, PgLimits{}).Connect(); // the tables
    TempDir home;
    {
        RecordOutbox outbox(home.File("Outbox.db"));
        for (const Case& c : cases) {
            if (!c.Stored.empty())
                db.Query("insert into T_Room values('" + c.Room + "', " +
                         (c.Stored == "NULL" ? c.Stored : "'" + c.Stored + "'") + ")");
            RecordWrite set =
                RecordWrite::Room(RecordWrite::Kind::SetLastCheckInTime, c.Room, Stored(c.Queued));
            set.Token = PostgresRecordStore::NewToken();
            outbox.Push(set);
            // The desk's copy took the start as it queued the write.
            outbox.CopyRoomStarts({{c.Room, Stored(c.Queued)}});
        }
    }

    TLogFile log(home.File("test.LOG"));
    auto m = TDoorlockRecordManager::Open(log, home.Path(), db.Text);
    ASSERT_TRUE(Eventually([&] { return m->IsOpen(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(db.Query("select " + PgTime("LastCheckInTime") + " from T_Room where RoomNo='" +
                           c.Room + "'"),
                  (Rows{{c.After}}));
        // A copy card here carries the start that holds, online and off.
        EXPECT_EQ(Text(m->GetOrAddLastCheckInTime(c.Room, Stored(t1))), c.After);
        EXPECT_TRUE(Eventually([&] {
            return SqlRows(home.File("Outbox.db"),
                           "select LastCheckInTime from RoomCopy where RoomNo='" + c.Room + "'") ==
                   Rows{{c.After}};
        }));
    }
    EXPECT_TRUE(Has(LogEntries(log.FileName), "暂存记录已送达共享记录库: 4条"));
}

// Every database of the server read-only, for the sessions already open too,
// as a standby after a fail-over is; writable again when it goes.
class ReadOnlyServer {
  public:
    ReadOnlyServer() { Set("alter system set default_transaction_read_only = on", "on"); }
    ~ReadOnlyServer() {
        try {
            Writable();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the server stays read-only: " << e.what();
        }
    }
    ReadOnlyServer(const ReadOnlyServer&) = delete;
    ReadOnlyServer& operator=(const ReadOnlyServer&) = delete;

    void Writable() { Set("alter system reset default_transaction_read_only", "off"); }

  private:
    static void Set(const std::string& sql, const std::string& shown) {
        Server().Exec("postgres", sql);
        Server().Exec("postgres", "select pg_reload_conf()");
        // Reloaded once a new session has it; the open ones are told then.
        if (!Eventually([&] {
                return Server().Rows("postgres", "show default_transaction_read_only") ==
                       Rows{{shown}};
            }))
            throw std::runtime_error("default_transaction_read_only stays as it was");
    }
};

TEST(SharedStoreTest, StartsDeliveredLateDoNotBringAnEndedStayBack) {
    Database db;
    const TDateTime ended = At("2024-05-03 12:00:00");
    // What the other desks did while this desk's writes waited in its outbox.
    PostgresRecordStore other(db.Text, PgLimits{});
    const auto write = [&](RecordWrite::Kind kind, const char* room, TDateTime t) {
        RecordWrite w = RecordWrite::Room(kind, room, t);
        w.Token = PostgresRecordStore::NewToken();
        return w;
    };
    other.Apply(write(RecordWrite::Kind::SetLastCheckInTime, "r1", At("2024-04-20 14:00:00")));
    other.Apply(write(RecordWrite::Kind::EndStay, "r1", ended));
    other.Apply(write(RecordWrite::Kind::EndStay, "r2", ended));
    other.Apply(write(RecordWrite::Kind::SetLastCheckInTime, "r3", At("2024-05-03 14:00:00")));
    TempDir home;
    {
        RecordOutbox outbox(home.File("Outbox.db"));
        // Written here before the stays ended, delivered after.
        outbox.Push(write(RecordWrite::Kind::SetLastCheckInTime, "r1", At("2024-05-01 14:00:00")));
        outbox.Push(write(RecordWrite::Kind::GetOrAddRoom, "r2", At("2024-05-01 14:00:00")));
        // An end made here before another desk began a new stay.
        outbox.Push(write(RecordWrite::Kind::EndStay, "r3", ended));
    }
    TLogFile log(home.File("test.LOG"));
    auto m = TDoorlockRecordManager::Open(log, home.Path(), db.Text);
    ASSERT_TRUE(Eventually([&] { return m->IsOpen(); }));
    EXPECT_EQ(db.Query("select RoomNo, " + PgTime("LastCheckInTime") + " from T_Room order by 1"),
              (Rows{{"r1", "NULL"}, {"r3", "2024-05-03 14:00:00.000"}}));
    EXPECT_TRUE(Has(LogEntries(log.FileName), "暂存记录已送达共享记录库: 3条"));

    // A stay begun after the end is taken, by a first card and by a copy.
    m->SetLastCheckInTime("r1", At("2024-05-04 10:00:00"));
    EXPECT_EQ(m->GetOrAddLastCheckInTime("r2", At("2024-05-04 11:00:00")),
              At("2024-05-04 11:00:00"));
    EXPECT_EQ(db.Query("select RoomNo, " + PgTime("LastCheckInTime") + " from T_Room order by 1"),
              (Rows{{"r1", "2024-05-04 10:00:00.000"},
                    {"r2", "2024-05-04 11:00:00.000"},
                    {"r3", "2024-05-03 14:00:00.000"}}));

    // An end made while the store is away: the desk's own copy forgets the
    // stay too, so a copy card meanwhile does not carry it.
    const ServerBackAfterwards back;
    Server().Pause();
    m->EndStay("r1", At("2024-05-05 12:00:00"));
    EXPECT_FALSE(m->IsOpen());
    EXPECT_EQ(m->GetOrAddLastCheckInTime("r1", At("2024-05-05 13:00:00")),
              At("2024-05-05 13:00:00"));
    Server().Resume();
    ASSERT_TRUE(Eventually([&] { return m->IsOpen(); }));
    EXPECT_EQ(db.Query("select " + PgTime("LastCheckInTime") + " from T_Room where RoomNo='r1'"),
              (Rows{{"2024-05-05 13:00:00.000"}}));
}

TEST(SharedStoreTest, ReadOnlyDatabaseQueuesUntilItTakesWritesAgain) {
    Database db;
    TempDir home;
    TLogFile log(home.File("test.LOG"));
    auto m = TDoorlockRecordManager::Open(log, home.Path(), db.Text);
    ASSERT_TRUE(m->IsOpen());

    ReadOnlyServer readOnly;
    // A first card and a copy for a new room: both starts and both records.
    m->SetLastCheckInTime("r1", At("2024-05-01 10:00:00"));
    m->AddIssueCardRecord("R1", "17", "r1", 1, At("2024-05-01 10:00:00"), 1, 1, false, "G", 2);
    EXPECT_EQ(m->GetOrAddLastCheckInTime("r2", At("2024-05-01 11:00:00")),
              At("2024-05-01 11:00:00"));
    m->AddIssueCardRecord("R2", "18", "r2", 1, At("2024-05-01 11:00:00"), 1, 1, true, "G", 3);
    EXPECT_FALSE(m->IsOpen());
    EXPECT_EQ(SqlRows(home.File("Outbox.db"), "select Kind, RoomNo from Outbox order by Id"),
              (Rows{{"SetLastCheckInTime", "r1"},
                    {"AddIssueCardRecord", "r1"},
                    {"GetOrAddRoom", "r2"},
                    {"AddIssueCardRecord", "r2"}}));
    // The card's write says why; the delivery thread, running meanwhile (its
    // daily clean-up, a reconnection), may say it once more in its own words.
    auto lines = LogEntries(log.FileName);
    const auto refusals = std::erase_if(lines, [](const std::string& line) {
        return line.find("in a read-only transaction") != std::string::npos;
    });
    EXPECT_GE(refusals, 1u) << ReadFile(log.FileName);
    EXPECT_LE(refusals, 2u) << ReadFile(log.FileName);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "已连接共享记录库: " + db.Text, "房间开始时间暂存本机: 房间r1",
                         "发卡记录暂存本机: 房间r1", "房间开始时间暂存本机: 房间r2",
                         "发卡记录暂存本机: 房间r2"}));

    readOnly.Writable();
    ASSERT_TRUE(Eventually([&] { return m->IsOpen(); }));
    EXPECT_EQ(SqlRows(home.File("Outbox.db"), "select count(*) from Outbox"), (Rows{{"0"}}));
    EXPECT_EQ(db.Query("select RoomNo, " + PgTime("LastCheckInTime") + " from T_Room order by 1"),
              (Rows{{"r1", "2024-05-01 10:00:00.000"}, {"r2", "2024-05-01 11:00:00.000"}}));
    EXPECT_EQ(db.Query("select RegisterId from T_IssueCardRecord order by 1"),
              (Rows{{"R1"}, {"R2"}}));
    EXPECT_TRUE(Has(LogEntries(log.FileName), "暂存记录已送达共享记录库: 4条"));
}

TEST(SharedStoreTest, RefusedWriteIsLoggedWithWhatItHeld) {
    Database db;
    PostgresRecordStore(db.Text, PgLimits{}).Connect(); // the tables
    // Columns narrower than the values: refused now and at any later try.
    db.Query("alter table T_Room alter column RoomNo type varchar(8);"
             "alter table T_IssueCardRecord alter column GuestName type varchar(2)");
    RecordWrite refused;
    refused.What = RecordWrite::Kind::AddIssueCardRecord;
    refused.Token = PostgresRecordStore::NewToken();
    refused.RegisterId = "R0";
    refused.CardNo = "16";
    refused.RoomNo = "r0";
    refused.CardType = 1;
    refused.LastCheckInTime = At("2024-05-01 10:00:00");
    refused.CheckInTime = At("2024-05-01 10:05:00");
    refused.CheckOutTime = At("2024-05-03 12:00:00");
    refused.GuestName = "张三丰";
    refused.OpratingTime = At("2024-05-01 10:06:00");
    RecordWrite taken = refused;
    taken.Token = PostgresRecordStore::NewToken();
    taken.RegisterId = "R3";
    taken.GuestName = "张三";
    TempDir home;
    {
        RecordOutbox outbox(home.File("Outbox.db"));
        outbox.Push(refused);
        outbox.Push(taken); // not held up behind the refused one
    }

    TLogFile log(home.File("test.LOG"));
    auto m = TDoorlockRecordManager::Open(log, home.Path(), db.Text);
    ASSERT_TRUE(Eventually([&] { return m->IsOpen(); }));
    m->AddIssueCardRecord("R'1", "17", "r1", 1, At("2024-05-02 09:00:00"),
                          At("2024-05-02 09:00:00"), At("2024-05-04 12:00:00"), true, "张三丰",
                          At("2024-05-02 09:01:00"));
    m->SetLastCheckInTime("000102089", At("2024-05-02 09:00:00"));
    // Not an outage: nothing queued, the store still in use.
    EXPECT_TRUE(m->IsOpen());
    EXPECT_EQ(SqlRows(home.File("Outbox.db"), "select count(*) from Outbox"), (Rows{{"0"}}));
    EXPECT_EQ(db.Query("select RegisterId from T_IssueCardRecord"), (Rows{{"R3"}}));
    EXPECT_EQ(db.Query("select count(*) from T_Room"), (Rows{{"0"}}));
    const std::string tooLong = "value too long for type character varying";
    EXPECT_EQ(LogEntries(log.FileName),
              (std::vector<std::string>{
                  tooLong + "(2)",
                  "暂存记录无法送达，已放弃: 发卡记录 RegisterId='R0' CardNo='16' RoomNo='r0' "
                  "CardType=1 LastCheckInTime='2024-05-01 10:00:00.000' "
                  "CheckInTime='2024-05-01 10:05:00.000' CheckOutTime='2024-05-03 12:00:00.000' "
                  "IsCopy=0 GuestName='张三丰' OpratingTime='2024-05-01 10:06:00.000'",
                  "暂存记录已送达共享记录库: 1条", "已连接共享记录库: " + db.Text, tooLong + "(2)",
                  "记录未保存: 发卡记录 RegisterId='R''1' CardNo='17' RoomNo='r1' CardType=1 "
                  "LastCheckInTime='2024-05-02 09:00:00.000' CheckInTime='2024-05-02 09:00:00.000' "
                  "CheckOutTime='2024-05-04 12:00:00.000' IsCopy=1 GuestName='张三丰' "
                  "OpratingTime='2024-05-02 09:01:00.000'",
                  tooLong + "(8)",
                  "记录未保存: 房间开始时间 RoomNo='000102089' "
                  "LastCheckInTime='2024-05-02 09:00:00.000'"}));
}

TEST(SharedStoreTest, PasswordInTheSettingsIsRefused) {
    Database db;
    TempDir home;
    TLogFile log(home.File("test.LOG"));
    const std::string text = db.Text + " password=" + Server().Password();
    try {
        TDoorlockRecordManager::Open(log, home.Path(), text);
        ADD_FAILURE() << "a store was opened";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "RecordStore 含密码，不予使用（密码请放在 ~/.pgpass）: " +
                                             db.Text + " password=***");
    }
    // Nothing was begun: no outbox that would wait for ever, no tables.
    EXPECT_FALSE(std::filesystem::exists(home.File("Outbox.db")));
    EXPECT_EQ(db.Query("select count(*) from pg_tables where tablename='t_room'"), (Rows{{"0"}}));
}

} // namespace
} // namespace keyvane::test
