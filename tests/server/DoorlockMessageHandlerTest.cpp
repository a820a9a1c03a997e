/*
 * Drives TDoorlockMessageHandler with raw request text and checks everything it leaves behind: the
 * replies caught by CapturingConnection, the log lines, the fake device's writes, reads and
 * erases, and the rows in the record store's tables. Each test sets options, device results and
 * the clock on a ServerTestEnv, then hands text to HandleRequest. Issue builds a valid IssueCard
 * request, and its fields can be changed one at a time. The env outlives each handler, so the log,
 * the store and the device's history build up across calls within one test. Tests that loop over
 * cases often make a fresh env per case so that earlier cases leave nothing behind.
 */
#include "xml/DoorlockMessageHandler.h"

#include "ServerTestEnv.h"
#include "support/Eventually.h"
#include "support/WireTexts.h"

#include <gtest/gtest.h>

#include <regex>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

namespace keyvane::test {
namespace {

// Stands in for the client socket. Every reply is kept whole in Sent, so tests compare exact
// bytes, including the trailing zero that WithZero adds.
class CapturingConnection : public ReplyConnection {
  public:
    void Send(std::string_view bytes) override {
        // Runs before the bytes are kept and before any failure is thrown, so a test can sample
        // the log at the moment of the reply even when Fail is set.
        if (OnSend)
            OnSend();
        // Throws before recording, so a reply that could not be sent never shows up in Sent.
        if (Fail)
            throw std::runtime_error("connection reset by peer");
        Sent.emplace_back(bytes);
    }
    std::vector<std::string> Sent;
    std::function<void()> OnSend;
    bool Fail = false;
};

// The defaults form a request every test can issue as is. CheckIn and CheckOut hold "date time"
// and are split into separate date and time elements only when the XML is built.
struct Issue {
    std::string RegisterId = "R0001";
    std::string Building = "00";
    std::string Floor = "01";
    std::string Room = "0208";
    std::string Guest = "Test Guest";
    std::string CheckIn = "2024-05-01 14:00:00";
    std::string CheckOut = "2024-05-03 12:00:00";
    std::string Copy = "False";

    // Builds an IssueCard request with eleven child elements in a fixed order, with Copy last. The
    // broken-request test removes Copy to leave ten.
    std::string Xml() const {
        const auto split = [](const std::string& t, bool date) {
            const auto blank = t.find(' ');
            // "2024-05-01 14:00:00" splits at its one blank into "2024-05-01" for the date and
            // "14:00:00" for the time.
            return date ? t.substr(0, blank) : t.substr(blank + 1);
        };
        // RequestID is fixed at 17. The intent test expects it back as "XML IssueCard
        // RequestID=17".
        return "<DoorRequest type=\"IssueCard\"><RequestID>17</RequestID><RegisterId>" +
               RegisterId + "</RegisterId><Building>" + Building + "</Building><Floor>" + Floor +
               "</Floor><Room>" + Room + "</Room><Guest>" + Guest + "</Guest><InDate>" +
               split(CheckIn, true) + "</InDate><InTime>" + split(CheckIn, false) +
               "</InTime><OutDate>" + split(CheckOut, true) + "</OutDate><OutTime>" +
               split(CheckOut, false) + "</OutTime><Copy>" + Copy + "</Copy></DoorRequest>";
    }
};

// One env and one connection per test. Sent and the log therefore keep growing across the Handle
// calls of a single test.
class HandlerTest : public ::testing::Test {
  protected:
    void Handle(const std::string& text) {
        // A new handler for every request, so only the env can carry state from one request to the
        // next.
        TDoorlockMessageHandler handler(env.Context, env.Cards);
        handler.HandleRequest(connection, text);
    }
    // Issues a card and gives the start the device was handed.
    TDateTime IssueAndGetStart(const Issue& issue) {
        // Counts the writes before the call, so the start read back belongs to this request's card
        // and not an earlier one.
        const auto before = env.Device.Writes().size();
        Handle(issue.Xml());
        const auto writes = env.Device.Writes();
        EXPECT_EQ(writes.size(), before + 1);
        return writes.back().CheckInDate;
    }
    std::vector<std::vector<std::string>> Rooms() {
        // Ordered by rowid so that rooms appear in the order they were first stored.
        return env.Rows("select RoomNo, LastCheckInTime from T_Room order by rowid");
    }

    ServerTestEnv env;
    CapturingConnection connection;
};

TEST_F(HandlerTest, IssueCardLogsEachStepAroundTheReply) {
    const std::string xml = Issue{}.Xml();
    std::size_t entriesAtSend = 0;
    // Records how many log entries exist when the reply goes out. The expected 3 means the
    // received, action and outcome lines are all written before the send.
    connection.OnSend = [&] { entriesAtSend = env.Log().size(); };

    Handle(xml);

    ASSERT_EQ(connection.Sent.size(), 1u);
    // A successful issue answers code 200 with the card number the fake device returned.
    EXPECT_EQ(connection.Sent[0], WithZero(ReplyText("200", "发卡成功", 4660)));
    EXPECT_EQ(env.Log(), (std::vector<std::string>{"收到消息: \r\n  " + xml, "执行操作->",
                                                   "房间(0208)发卡成功", "完成一次操作"}));
    // The outcome line goes before the reply, the closing line after it.
    EXPECT_EQ(entriesAtSend, 3u);

    // The device gets the building, floor and room separately. The store keys the room by joining
    // them, so "00" + "01" + "0208" gives "00010208", as the later tests show.
    const auto writes = env.Device.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].RegisterId, "R0001");
    EXPECT_EQ(writes[0].RoomBuildingCode, "00");
    EXPECT_EQ(writes[0].RoomFloorCode, "01");
    EXPECT_EQ(writes[0].RoomNo, "0208");
    EXPECT_EQ(writes[0].GuestName, "Test Guest");
    EXPECT_FALSE(writes[0].IsCopy);
}

// DelayMinutes is taken from check-in and DelayMinutes2 is added to check-out. For example, 90
// minutes before 2024-05-01 00:30 is 2024-04-30 23:00, and 720 minutes after 2024-05-31 18:00 is
// 2024-06-01 06:00, crossing both day and month. Negative values move the times the other way.
TEST_F(HandlerTest, DelaysShiftCheckInAndCheckOut) {
    struct Case {
        int Delay, Delay2;
        const char *CheckIn, *CheckOut, *Start, *End;
    };
    const Case cases[] = {
        {0, 0, "2024-05-01 14:00:00", "2024-05-03 12:00:00", "2024-05-01 14:00:00",
         "2024-05-03 12:00:00"},
        {10, 30, "2024-05-01 14:00:00", "2024-05-03 12:00:00", "2024-05-01 13:50:00",
         "2024-05-03 12:30:00"},
        {90, 720, "2024-05-01 00:30:00", "2024-05-31 18:00:00", "2024-04-30 23:00:00",
         "2024-06-01 06:00:00"},
        {-15, -60, "2024-05-01 14:00:00", "2024-05-03 12:00:00", "2024-05-01 14:15:00",
         "2024-05-03 11:00:00"},
        // The ends of the settings' range: a year either way.
        {527040, -527040, "2025-05-01 14:00:00", "2025-05-03 12:00:00", "2024-04-30 14:00:00",
         "2024-05-02 12:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Delay) + "/" + std::to_string(c.Delay2));
        // The env is shared by all cases, so both delays are set every time to keep one case's
        // settings out of the next.
        env.SysOption.DelayMinutes = c.Delay;
        env.SysOption.DelayMinutes2 = c.Delay2;
        Issue issue;
        issue.CheckIn = c.CheckIn;
        issue.CheckOut = c.CheckOut;
        Handle(issue.Xml());
        // The latest write, since the device's history builds up over the cases.
        const auto w = env.Device.Writes().back();
        EXPECT_EQ(Text(w.CheckInDate), Text(At(c.Start)));
        // The date and time fields carry the same full timestamp, not a date with its time cut
        // off.
        EXPECT_EQ(w.CheckInDate, w.CheckInTime);
        EXPECT_EQ(Text(w.CheckOutDate), Text(At(c.End)));
        EXPECT_EQ(w.CheckOutDate, w.CheckOutTime);
    }
}

// Without the native store, a card starts at check-in minus the delay and T_Room is never touched.
// With the store, a first card starts at now minus the delay and replaces the stored start, but
// only if the card is written. A copy reuses a stored start exactly; without one it falls back to
// now minus the delay and stores that even when the write fails, logging the new room.
TEST_F(HandlerTest, CardStartFollowsTheRecordSettings) {
    // Now is 2024-05-02 09:30:00 and DelayMinutes is 10 throughout.
    const std::string nowMinusDelay = "2024-05-02 09:20:00.000";
    const std::string checkInMinusDelay = "2024-05-01 13:50:00.000";
    const std::string stored = "2024-04-28 15:00:00.000";
    struct Case {
        const char* Name;
        bool UseNative, Copy, Stored, WriteOk;
        std::string Start;
        std::vector<std::string> RoomsAfter; // LastCheckInTime of the room's rows
        bool NewRoomLogged;
    };
    const Case cases[] = {
        {"no store, first card", false, false, false, true, checkInMinusDelay, {}, false},
        {"no store, copy", false, true, true, true, checkInMinusDelay, {stored}, false},
        {"store, first card", true, false, true, true, nowMinusDelay, {nowMinusDelay}, false},
        {"store, first card, new room",
         true,
         false,
         false,
         true,
         nowMinusDelay,
         {nowMinusDelay},
         true},
        {"store, first card not written", true, false, false, false, nowMinusDelay, {}, false},
        {"store, copy of a stored stay", true, true, true, true, stored, {stored}, false},
        {"store, copy without a stay",
         true,
         true,
         false,
         true,
         nowMinusDelay,
         {nowMinusDelay},
         true},
        {"store, copy without a stay, not written",
         true,
         true,
         false,
         false,
         nowMinusDelay,
         {nowMinusDelay},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh env per case, so T_Room starts empty unless the case stores a stay.
        ServerTestEnv e;
        e.SysOption.DelayMinutes = 10;
        e.SysOption.UseNativeDoorlockDb = c.UseNative;
        e.Device.WriteResult = c.WriteOk;
        // The prior stay is keyed by the joined room key "00010208", which the default Issue
        // produces.
        if (c.Stored)
            SqlExec(e.RecordManager.DatabasePath,
                    "insert into T_Room values('00010208', '" + stored + "')");
        Issue issue;
        issue.Copy = c.Copy ? "True" : "False";
        CapturingConnection conn;
        TDoorlockMessageHandler(e.Context, e.Cards).HandleRequest(conn, issue.Xml());

        ASSERT_EQ(e.Device.Writes().size(), 1u);
        EXPECT_EQ(Text(e.Device.Writes()[0].CheckInDate), c.Start);
        EXPECT_EQ(e.Device.Writes()[0].IsCopy, c.Copy);
        std::vector<std::string> rooms;
        // Every row must belong to the issued room; only the start times are collected for
        // comparison.
        for (const auto& row : e.Rows("select RoomNo, LastCheckInTime from T_Room")) {
            EXPECT_EQ(row[0], "00010208");
            rooms.push_back(row[1]);
        }
        EXPECT_EQ(rooms, c.RoomsAfter);
        const auto log = e.Log();
        EXPECT_EQ(std::count(log.begin(), log.end(), "新建房间00010208"), c.NewRoomLogged ? 1 : 0);
    }
}

// The clock at 14:03:27 minus the 5-minute delay gives 13:58:27. A copy at any later time,
// whatever check-in it names, gets that same start, while a new first card at 16:45:10 moves the
// start to 16:40:10.
TEST_F(HandlerTest, CopyCardGetsExactlyTheStartOfTheLastFirstCard) {
    env.SysOption.UseNativeDoorlockDb = true;
    env.SysOption.DelayMinutes = 5;

    // A stay long enough that none of its cards is refused as past.
    Issue stay;
    // Check-out is put late enough to stay ahead of every clock setting below, since a card whose
    // check-out has passed is refused.
    stay.CheckOut = "2024-05-09 12:00:00";
    env.Clock.Set(At("2024-05-01 14:03:27"));
    const TDateTime first = IssueAndGetStart(stay);
    EXPECT_EQ(Text(first), "2024-05-01 13:58:27.000");

    env.Clock.Set(At("2024-05-02 08:00:00"));
    Issue copy = stay;
    // Copy is given as "1" here. Other tests use "True" and "true", and all three are read as a
    // copy.
    copy.Copy = "1";
    copy.CheckIn = "2024-05-02 08:00:00"; // what the copy request says does not matter
    // The store keeps times to the millisecond.
    EXPECT_EQ(Text(IssueAndGetStart(copy)), Text(first));

    // A new stay replaces the stored start; the next copy follows it.
    env.Clock.Set(At("2024-05-05 16:45:10"));
    const TDateTime second = IssueAndGetStart(stay);
    EXPECT_EQ(Text(second), "2024-05-05 16:40:10.000");
    env.Clock.Set(At("2024-05-06 10:00:00"));
    EXPECT_EQ(Text(IssueAndGetStart(copy)), Text(second));

    // Another room keeps its own stay.
    Issue otherRoom = copy;
    // A copy for a room with no stored stay gets now minus the delay: 10:00:00 - 5 minutes =
    // 09:55:00. It also adds a second T_Room row.
    otherRoom.Room = "0209";
    EXPECT_EQ(Text(IssueAndGetStart(otherRoom)), "2024-05-06 09:55:00.000");
    EXPECT_EQ(Rooms().size(), 2u);
}

// SaveDoorlockRecord is on but the native store is off, so the recorded start is check-in minus 10
// (13:50) and the end is check-out plus 30 (12:30). OpratingTime is the clock's time for each
// attempt.
TEST_F(HandlerTest, IssueRecordIsWrittenForEveryAttempt) {
    env.SysOption.SaveDoorlockRecord = true;
    env.SysOption.DelayMinutes = 10;
    env.SysOption.DelayMinutes2 = 30;
    env.Device.WriteCardNo = 987654321012LL;
    Handle(Issue{}.Xml());

    env.Device.WriteResult = false;
    // The device sets a card number even though it reports failure. The record and the reply must
    // still say 0.
    env.Device.CardNoOnFailure = 999; // a device that scribbles on failure
    env.Clock.Set(At("2024-05-02 09:31:05"));
    Issue failed;
    failed.RegisterId = "";
    failed.Copy = "true";
    failed.Guest = "张三";
    Handle(failed.Xml());
    ASSERT_EQ(connection.Sent.size(), 2u);
    // A failed issue answers code 500 with card number 0.
    EXPECT_EQ(connection.Sent[1], WithZero(ReplyText("500", "发卡失败", 0)));

    const auto rows = env.Rows(
        "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
        "CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord order by rowid");
    // The failed attempt still gets a row: empty RegisterId, CardNo 0, IsCopy 1 from "true", and
    // the non-ASCII guest name unchanged.
    const std::vector<std::vector<std::string>> expected = {
        {"R0001", "987654321012", "00010208", "1", "2024-05-01 13:50:00.000",
         "2024-05-01 13:50:00.000", "2024-05-03 12:30:00.000", "0", "Test Guest",
         "2024-05-02 09:30:00.000"},
        {"", "0", "00010208", "1", "2024-05-01 13:50:00.000", "2024-05-01 13:50:00.000",
         "2024-05-03 12:30:00.000", "1", "张三", "2024-05-02 09:31:05.000"},
    };
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(env.Log().back(), "完成一次操作");
    // The outcome line comes just before the closing line, as on success.
    EXPECT_EQ(env.Log()[env.Log().size() - 2], "房间(0208)发卡失败");
}

// A card that would open nothing, or open the room for decades, is refused
// with the failure reply and a line that says why; nothing is written or stored.
TEST_F(HandlerTest, CardsThatWouldOutliveOrMissTheirStayAreRefused) {
    // Each case names the log line that gives the reason. That line is the third from the end,
    // followed by the outcome line and the closing line.
    struct Case {
        const char* Name;
        int Delay, Delay2;
        const char *CheckIn, *CheckOut, *Line;
    };
    // Now is 2024-05-02 09:30:00.
    const Case cases[] = {
        {"check-out beyond what a card holds", 0, 0, "2024-05-01 14:00:00", "9999-12-31 12:00:00",
         "退房时间晚于卡片能保存的最晚时间2099-12-31 23:59，不能发卡: 退房9999-12-31 12:00:00"},
        {"shifted beyond what a card holds", 0, 52560000, "2024-05-01 14:00:00",
         "2024-05-03 12:00:00",
         "退房时间晚于卡片能保存的最晚时间2099-12-31 23:59，不能发卡: 退房2124-04-09 12:00:00"},
        {"check-out before check-in", 0, 0, "2024-05-04 14:00:00", "2024-05-03 12:00:00",
         "退房时间早于入住时间，不能发卡: 入住2024-05-04 14:00:00 退房2024-05-03 12:00:00"},
        {"check-out already past", 0, 0, "2024-04-30 14:00:00", "2024-05-02 09:00:00",
         "退房时间已过，卡片开不了门，不能发卡: 退房2024-05-02 09:00:00 现在2024-05-02 "
         "09:30:00"},
        {"past after the shift", 0, -120, "2024-05-01 14:00:00", "2024-05-02 11:00:00",
         "退房时间已过，卡片开不了门，不能发卡: 退房2024-05-02 09:00:00 现在2024-05-02 "
         "09:30:00"},
        {"check-out at this very moment", 0, 0, "2024-05-01 14:00:00", "2024-05-02 09:30:00",
         "退房时间已过，卡片开不了门，不能发卡: 退房2024-05-02 09:30:00 现在2024-05-02 "
         "09:30:00"},
    };
    // Both stores are switched on so that the checks below prove a refusal leaves no row in any of
    // them.
    env.SysOption.SaveDoorlockRecord = true;
    env.SysOption.UseNativeDoorlockDb = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        env.SysOption.DelayMinutes = c.Delay;
        env.SysOption.DelayMinutes2 = c.Delay2;
        Issue issue;
        issue.CheckIn = c.CheckIn;
        issue.CheckOut = c.CheckOut;
        // Only the replies are cleared. The log keeps growing, so each case reads its lines from
        // the end.
        connection.Sent.clear();
        Handle(issue.Xml());
        ASSERT_EQ(connection.Sent.size(), 1u);
        EXPECT_EQ(connection.Sent[0], WithZero(ReplyText("500", "发卡失败", 0)));
        const auto log = env.Log();
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[log.size() - 3], c.Line);
        EXPECT_EQ(log[log.size() - 2], "房间(0208)发卡失败");
    }
    // Checked once after all cases: no refused card reached the device or any table.
    EXPECT_TRUE(env.Device.Writes().empty());
    EXPECT_TRUE(env.Rows("select * from T_IssueCardRecord").empty());
    EXPECT_TRUE(env.Rows("select * from T_IssueIntent").empty());
    EXPECT_TRUE(Rooms().empty());

    // The last minute a card holds is still a card.
    env.SysOption.DelayMinutes2 = 0;
    Issue last;
    // 2099-12-31 23:59 is the latest time named in the refusal line and is still accepted, so the
    // limit is inclusive.
    last.CheckOut = "2099-12-31 23:59:00";
    Handle(last.Xml());
    EXPECT_EQ(env.Device.Writes().size(), 1u);
}

// The intent is in the store while the encoder writes, so a crash then
// leaves it; the read-back closes it with the card's number.
TEST_F(HandlerTest, CardIsWrittenOnlyOnceItsIntentIsStored) {
    env.SysOption.SaveDoorlockRecord = true;
    const std::string intents =
        "select RegisterId, RoomNo, CheckInTime, CheckOutTime, Request, OpenedAt, "
        "coalesce(CardNo, 'null'), coalesce(Outcome, 'null'), coalesce(ClosedAt, 'null') "
        "from T_IssueIntent order by rowid";
    std::vector<std::vector<std::string>> duringWrite;
    // Takes a snapshot of the intent table while the device is writing. There must be exactly one
    // row, with its card number, outcome and close time still null.
    env.Device.OnWrite = [&] { duringWrite = env.Rows(intents); };
    Handle(Issue{}.Xml());
    // The intent stores the unshifted times from the request (the delays are left at their
    // defaults here), a label naming the request, and the time it was opened.
    const std::vector<std::string> opened = {"R0001",
                                             "00010208",
                                             "2024-05-01 14:00:00.000",
                                             "2024-05-03 12:00:00.000",
                                             "XML IssueCard RequestID=17",
                                             "2024-05-02 09:30:00.000"};
    auto open = opened;
    open.insert(open.end(), {"null", "null", "null"});
    EXPECT_EQ(duringWrite, (std::vector<std::vector<std::string>>{open}));
    auto written = opened;
    // After the write, the same row is closed with the card number, an outcome and the close time
    // rather than a new row being added.
    written.insert(written.end(), {"4660", "已写卡", "2024-05-02 09:30:00.000"});
    EXPECT_EQ(env.Rows(intents), (std::vector<std::vector<std::string>>{written}));

    // A card the device did not write, and one whose outcome an error hid.
    env.Device.WriteResult = false;
    Handle(Issue{}.Xml());
    // A device that throws leaves the outcome unknown. Its intent gets its own outcome text,
    // distinct from the one for a card the device did not write.
    env.Device.Throw = "encoder gone";
    Handle(Issue{}.Xml());
    // The unwritten cards keep an empty CardNo rather than null, since coalesce leaves their value
    // unchanged.
    EXPECT_EQ(
        env.Rows("select coalesce(CardNo, 'null'), Outcome from T_IssueIntent order by rowid"),
        (std::vector<std::vector<std::string>>{
            {"4660", "已写卡"}, {"", "未写卡"}, {"", "发卡器出错，结果不明"}}));
    // Each intent has its own desk name: this host and the store's place.
    EXPECT_EQ(env.Rows("select distinct Desk from T_IssueIntent"),
              (std::vector<std::vector<std::string>>{{env.RecordManager.Desk}}));
}

// An intent that cannot be stored (a full disk, a store that refuses it)
// refuses the card: no write, the failure reply, a line that says why.
TEST_F(HandlerTest, CardWhoseIntentCannotBeStoredIsRefused) {
    // The first request creates the tables, so the trigger below has a table to attach to.
    env.SysOption.SaveDoorlockRecord = true;
    Handle(Issue{}.Xml()); // the tables are there
    // Makes every later insert into T_IssueIntent fail with the store's error text.
    SqlExec(env.RecordManager.DatabasePath,
            "create trigger Full before insert on T_IssueIntent "
            "begin select raise(fail, 'database or disk is full'); end");
    connection.Sent.clear();
    Handle(Issue{}.Xml());
    ASSERT_EQ(connection.Sent.size(), 1u);
    EXPECT_EQ(connection.Sent[0], WithZero(ReplyText("500", "发卡失败", 0)));
    // Still one write, the first request's; the refused request never reaches the device.
    EXPECT_EQ(env.Device.Writes().size(), 1u);
    const auto log = env.Log();
    ASSERT_GE(log.size(), 4u);
    // The store's own error is logged first, then the refusal line that names the room key.
    EXPECT_NE(log[log.size() - 4].find("database or disk is full"), std::string::npos);
    EXPECT_EQ(log[log.size() - 3], "发卡意图无法保存，不能发卡: 房间00010208");
    // The refused attempt adds no issue record, so the count stays at the first request's single
    // row.
    EXPECT_EQ(env.Rows("select count(*) from T_IssueCardRecord"),
              (std::vector<std::vector<std::string>>{{"1"}}));
}

// With SaveDoorlockRecord off, neither records nor intents are kept. The native store still keeps
// the room's stay, and both requests for the same room share one row.
TEST_F(HandlerTest, NoIssueRecordWhenSaveDoorlockRecordIsOff) {
    env.SysOption.UseNativeDoorlockDb = true;
    Handle(Issue{}.Xml());
    env.Device.WriteResult = false;
    Handle(Issue{}.Xml());
    EXPECT_EQ(env.Device.Writes().size(), 2u);
    EXPECT_TRUE(env.Rows("select * from T_IssueCardRecord").empty());
    EXPECT_TRUE(env.Rows("select * from T_IssueIntent").empty());
    EXPECT_EQ(Rooms().size(), 1u); // the room's stay is kept all the same
}

TEST_F(HandlerTest, ReadCardRepliesAndLogs) {
    env.Device.ReadCardNo = 123456;
    // Each request adds four log lines, so log[2] and log[6] are the two outcome lines.
    Handle("<DoorRequest type=\"ReadCard\"/>");
    env.Device.ReadResult = false;
    env.Device.CardNoOnFailure = 777; // changed by the device, never answered
    // Any root element and any children are accepted. Only the type attribute picks the kind of
    // request.
    Handle("<x type=\"ReadCard\"><a>1</a><b/></x>");

    ASSERT_EQ(connection.Sent.size(), 2u);
    EXPECT_EQ(connection.Sent[0], WithZero(ReplyText("200", "读卡成功", 123456)));
    // The number the device set on failure is not echoed; the failed reply carries 0.
    EXPECT_EQ(connection.Sent[1], WithZero(ReplyText("500", "读卡失败", 0)));
    const auto log = env.Log();
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(log[2], "读卡成功，卡号为：123456");
    EXPECT_EQ(log[6], "读卡失败");
}

// Both erases reach the device, including the one it fails. The reply text ends with a space that
// the log line does not have.
TEST_F(HandlerTest, EraseCardRepliesWithTrailingSpaceAndLogsWithout) {
    Handle("<DoorRequest type=\"EraseCard\"/>");
    env.Device.EraseResult = false;
    Handle("<DoorRequest type=\"EraseCard\"><Card>1</Card></DoorRequest>");

    ASSERT_EQ(connection.Sent.size(), 2u);
    EXPECT_EQ(connection.Sent[0], WithZero(ReplyText("200", "注销卡成功 ", 0)));
    EXPECT_EQ(connection.Sent[1], WithZero(ReplyText("500", "注销卡失败 ", 0)));
    const auto log = env.Log();
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(log[2], "注销卡成功");
    EXPECT_EQ(log[6], "注销卡失败");
    EXPECT_EQ(env.Device.Erases(), 2);
}

TEST_F(HandlerTest, KindIsTrimmedAndItsAttributeNameMatchedWithoutCase) {
    // Checks that the attribute name matches without case, and that blanks, tabs and CR LF around
    // the value are trimmed before the kind is compared.
    Handle("<DoorRequest TYPE=\" \tReadCard\r\n\"/>");
    EXPECT_EQ(env.Device.Reads(), 1);
    EXPECT_EQ(connection.Sent.size(), 1u);
}

TEST_F(HandlerTest, UnrecognisedKindGetsThreeLogEntriesAndNoReply) {
    // The value itself is compared with case, so "issuecard" and "READCARD" are unknown. An empty,
    // blank or missing type, a different attribute name, and an unknown kind all end the same way.
    const char* requests[] = {
        "<DoorRequest type=\"issuecard\"/>",
        "<DoorRequest type=\"READCARD\"/>",
        "<DoorRequest type=\"\"/>",
        "<DoorRequest type=\"   \"/>",
        "<DoorRequest/>",
        "<DoorRequest kind=\"IssueCard\"/>",
        "<DoorRequest type=\"CancelCard\"><a/></DoorRequest>",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        // A fresh env per request, so the log holds only this request's three lines.
        ServerTestEnv e;
        CapturingConnection conn;
        TDoorlockMessageHandler(e.Context, e.Cards).HandleRequest(conn, request);
        EXPECT_EQ(e.Log(), (std::vector<std::string>{std::string("收到消息: \r\n  ") + request,
                                                     "执行操作->", "完成一次操作"}));
        EXPECT_TRUE(conn.Sent.empty());
        // No device call at all, not even a failed one.
        EXPECT_EQ(e.Device.Calls(), 0);
    }
}

TEST_F(HandlerTest, BrokenRequestsEscapeWithoutReplyOrWorkAndSayWhy) {
    Issue tenChildren;
    std::string tenXml = tenChildren.Xml();
    // Removing Copy leaves ten children, positions 0 to 9. Reading the eleventh by position then
    // fails.
    tenXml.erase(tenXml.find("<Copy>"), std::string("<Copy>False</Copy>").size());
    Issue badCheckIn;
    badCheckIn.CheckIn = "2024-13-01 14:00:00";
    Issue badCheckOut;
    badCheckOut.CheckOut = "2024-05-03 25:00:00";
    Issue dayFirst;
    dayFirst.CheckIn = "01-05-2024 14:00:00";
    // 300 bytes, then 2 for CR LF, then the 21-byte stamped text, makes 323 bytes. The log shows
    // only the first 200 bytes and the total.
    const std::string junk = std::string(300, 'j') + "\r\n2026-12-15 03:00:00 x";
    // 199 bytes plus two 3-byte UTF-8 characters makes 205 bytes. Cutting at 200 would split a
    // character, so the shown text stops at 199.
    const std::string wide = std::string(199, 'a') + "房间";
    struct Case {
        const char* Name;
        std::string Text;
        std::vector<std::string> Log;
    };
    const std::string notXml = "请求不是XML，未答复: XML: ";
    // Text that is not XML gets only two lines, with no action line and no closing line. XML with
    // bad content gets the action line but still no closing line.
    const Case cases[] = {
        {"empty text (what bad UTF-8 decodes to)",
         "",
         {"收到消息: \r\n  ", notXml + "No document element found"}},
        {"plain text",
         "IssueCard",
         {"收到消息: \r\n  IssueCard", notXml + "No document element found"}},
        {"broken markup",
         "<DoorRequest type=\"ReadCard\"><a></DoorRequest>",
         {"收到消息: \r\n  <DoorRequest type=\"ReadCard\"><a></DoorRequest>",
          notXml + "Start-end tags mismatch"}},
        // Not XML: shown no further than 200 bytes, with its size, and never
        // a line of its own.
        {"long junk",
         junk,
         {"收到消息: \r\n  " + std::string(200, 'j') + "...（共 323 字节）",
          notXml + "No document element found"}},
        {"cut inside a character",
         wide,
         {"收到消息: \r\n  " + std::string(199, 'a') + "...（共 205 字节）",
          notXml + "No document element found"}},
        {"ten children",
         tenXml,
         {"收到消息: \r\n  " + tenXml, "执行操作->",
          "请求无法处理，未答复: request has no child at position 10"}},
        {"check-in month 13",
         badCheckIn.Xml(),
         {"收到消息: \r\n  " + badCheckIn.Xml(), "执行操作->",
          "请求无法处理，未答复: '2024-13-01 14:00:00' is not a valid date and time"}},
        {"check-out hour 25",
         badCheckOut.Xml(),
         {"收到消息: \r\n  " + badCheckOut.Xml(), "执行操作->",
          "请求无法处理，未答复: '2024-05-03 25:00:00' is not a valid date and time"}},
        {"day first",
         dayFirst.Xml(),
         {"收到消息: \r\n  " + dayFirst.Xml(), "执行操作->",
          "请求无法处理，未答复: '01-05-2024 14:00:00' is not a valid date and time"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ServerTestEnv e;
        e.SysOption.UseNativeDoorlockDb = true;
        // Both stores are on, to prove the failure happens before any room or record row is made.
        e.SysOption.SaveDoorlockRecord = true;
        CapturingConnection conn;
        // The error escapes HandleRequest; the caller is left to deal with it.
        EXPECT_ANY_THROW(TDoorlockMessageHandler(e.Context, e.Cards).HandleRequest(conn, c.Text));
        EXPECT_TRUE(conn.Sent.empty());
        EXPECT_EQ(e.Device.Calls(), 0);
        EXPECT_EQ(e.Log(), c.Log);
        EXPECT_TRUE(e.Rows("select * from T_Room").empty());
        EXPECT_TRUE(e.Rows("select * from T_IssueCardRecord").empty());
    }
}

TEST_F(HandlerTest, ReceivedTextCannotWriteALineOfItsOwn) {
    // Line breaks and other control characters inside a request go into the
    // log escaped: only the program's own stamps start a line.
    Issue forged;
    // CR, LF, tab and ESC go into the log as #13, #10, #9 and #27. The escaped form must take the
    // same place the raw guest name held in the XML.
    forged.Guest = "Bob\r\n2026-12-15 03:00:00 注销卡成功\n\t\x1b[2J";
    const std::string xml = "<DoorRequest\r\n type=\"ReadCard\"><a>x\r\n2026-12-15 03:00:00 "
                            "注销卡成功</a></DoorRequest>";
    Handle(forged.Xml());
    Handle(xml);
    std::string shownGuest = forged.Xml();
    // Replaces exactly the raw guest text, whose length is Guest.size(), with its escaped form.
    shownGuest.replace(shownGuest.find("Bob"), forged.Guest.size(),
                       "Bob#13#102026-12-15 03:00:00 注销卡成功#10#9#27[2J");
    EXPECT_EQ(
        env.Log(),
        (std::vector<std::string>{
            "收到消息: \r\n  " + shownGuest, "执行操作->", "房间(0208)发卡成功", "完成一次操作",
            "收到消息: \r\n  <DoorRequest#13#10 type=\"ReadCard\"><a>x#13#102026-12-15 03:00:00 "
            "注销卡成功</a></DoorRequest>",
            "执行操作->", "读卡成功，卡号为：4660", "完成一次操作"}));
    // In the file: the request's own leading line break, and no other.
    const std::string file = ReadFile(env.LogFile.FileName);
    // There are eight entries, each ending in CR LF, plus the leading break of the two "received"
    // lines, which makes 10. The same count of bare LF shows that no LF appears without a CR.
    EXPECT_EQ(CountOf(file, "\r\n"), 10u);
    EXPECT_EQ(CountOf(file, "\n"), 10u);
    // The card gets the text as XML reads it (a CR LF is a line feed there).
    EXPECT_EQ(env.Device.Writes().at(0).GuestName,
              "Bob\n2026-12-15 03:00:00 注销卡成功\n\t\x1b[2J");
}

// Whatever a request holds, and wherever its text goes (the request shown,
// the room key in the record store's lines), every line of the file that
// starts with a time stamp is one the log stamped.
TEST_F(HandlerTest, NoRequestForgesAStampedLine) {
    const std::string forged = "2026-12-18 09:00:00 发卡成功,卡号为:9999";
    Issue floor;
    // The character references decode to CR LF. That puts a line break inside the room key, which
    // the new-room line then shows.
    floor.Floor = "02&#13;&#10;" + forged;
    const struct {
        const char* Name;
        std::string Text;
        std::size_t Entries;
    } cases[] = {
        // "新建房间" with the room key, read from the XML as CR LF.
        {"a CR LF in the floor", floor.Xml(), 5},
        {"not XML, beginning with a time stamp", forged + "\r\n" + forged, 2},
        {"not XML, a time stamp after a line break", "x\r\n" + forged, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ServerTestEnv e;
        e.SysOption.UseNativeDoorlockDb = true;
        CapturingConnection conn;
        // The text that is not XML throws; only the file matters here.
        try {
            TDoorlockMessageHandler(e.Context, e.Cards).HandleRequest(conn, c.Text);
        } catch (const std::exception&) {
            // not XML: no reply, the log says why
        }
        const std::string file = ReadFile(e.LogFile.FileName);
        std::size_t stamped = 0;
        // Each line is taken up to the next CR LF.
        for (std::size_t at = 0; at < file.size(); at = file.find("\r\n", at) + 2) {
            const std::string line = file.substr(at, file.find("\r\n", at) - at);
            if (std::regex_search(line,
                                  std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "))) {
                // A line that starts with a stamp must carry the clock's own time. Any other line
                // must be the indented request, so a forged stamp can only appear after that
                // indent.
                EXPECT_TRUE(line.starts_with("2024-05-02 09:30:00 ")) << line;
                ++stamped;
            } else {
                EXPECT_TRUE(line.starts_with("  ")) << "only the request, indented: " << line;
            }
        }
        EXPECT_EQ(stamped, c.Entries) << file;
        EXPECT_EQ(e.Log().size(), c.Entries);
    }
}

TEST_F(HandlerTest, WithoutTheDeviceEveryKindFailsButTheStoreStillWorks) {
    struct Case {
        const char* Name;
        std::function<void(ServerTestEnv&)> Setup;
        std::vector<std::string> Said; // before each outcome line
    };
    // A missing device and a gate closed by a stop must fail each kind of request in the same way.
    // Only the gate adds a line saying why.
    const Case cases[] = {
        {"no device", [](ServerTestEnv& e) { e.Context.Doorlock = nullptr; }, {}},
        // A stopping server lets nothing more reach the encoder.
        {"the gate closed by a stop",
         [](ServerTestEnv& e) { e.Gate.Close(); },
         {"服务器正在停止，请求未交给发卡器"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ServerTestEnv e;
        c.Setup(e);
        e.SysOption.UseNativeDoorlockDb = true;
        e.SysOption.SaveDoorlockRecord = true;
        CapturingConnection conn;
        Issue copy;
        copy.Copy = "True";
        const std::string requests[] = {copy.Xml(), "<DoorRequest type=\"ReadCard\"/>",
                                        "<DoorRequest type=\"EraseCard\"/>"};
        const char* outcomes[] = {"房间(0208)发卡失败", "读卡失败", "注销卡失败"};
        for (std::size_t i = 0; i < std::size(requests); ++i) {
            const std::size_t before = e.Log().size();
            TDoorlockMessageHandler(e.Context, e.Cards).HandleRequest(conn, requests[i]);
            const auto log = e.Log();
            // The copy's look-up adds the room it does not know.
            std::vector<std::string> expected;
            // The copy finds no stored stay, so it adds the room before the failure is logged.
            if (i == 0)
                expected.push_back("新建房间00010208");
            expected.insert(expected.end(), c.Said.begin(), c.Said.end());
            expected.insert(expected.end(), {outcomes[i], "完成一次操作"});
            // The first two lines of each request, received and action, are skipped.
            EXPECT_EQ(std::vector<std::string>(
                          log.begin() + static_cast<std::ptrdiff_t>(before) + 2, log.end()),
                      expected);
        }

        EXPECT_EQ(conn.Sent,
                  (std::vector<std::string>{WithZero(ReplyText("500", "发卡失败", 0)),
                                            WithZero(ReplyText("500", "读卡失败", 0)),
                                            WithZero(ReplyText("500", "注销卡失败 ", 0))}));
        // Neither setup lets a single call through to the device.
        EXPECT_EQ(e.Device.Calls(), 0);
        // The failed issue is recorded.
        EXPECT_EQ(e.Rows("select RoomNo, LastCheckInTime from T_Room"),
                  (std::vector<std::vector<std::string>>{{"00010208", "2024-05-02 09:30:00.000"}}));
        EXPECT_EQ(e.Rows("select CardNo, IsCopy from T_IssueCardRecord"),
                  (std::vector<std::vector<std::string>>{{"0", "1"}}));
    }
}

TEST_F(HandlerTest, ReplyThatCannotBeSentIsDropped) {
    connection.Fail = true;
    // A send that throws is caught inside the handler, and the closing line is still written after
    // it.
    EXPECT_NO_THROW(Handle(Issue{}.Xml()));
    EXPECT_EQ(env.Log().back(), "完成一次操作");
}

TEST_F(HandlerTest, DeviceErrorIsAnsweredAsAFailureAndLeavesTheGateOpen) {
    env.SysOption.SaveDoorlockRecord = true;
    env.Device.CardNoOnFailure = 99;
    // Control bytes in the error's text are shown, not written raw.
    env.Device.Throw = "'$\x01\x1F\x7F' is not a valid integer value";
    const std::string shown = "'$#1#31#127' is not a valid integer value";
    const struct {
        std::string Xml, Reply;
        std::vector<std::string> Outcome; // the lines after the error's own
    } cases[] = {
        {Issue{}.Xml(),
         WithZero(ReplyText("500", "发卡失败", 0)),
         {"房间(0208)发卡失败", "完成一次操作"}},
        {"<DoorRequest type=\"ReadCard\"/>",
         WithZero(ReplyText("500", "读卡失败", 0)),
         {"读卡失败", "完成一次操作"}},
        {"<DoorRequest type=\"EraseCard\"/>",
         WithZero(ReplyText("500", "注销卡失败 ", 0)),
         {"注销卡失败", "完成一次操作"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Xml);
        connection.Sent.clear();
        const std::size_t before = env.Log().size();
        EXPECT_NO_THROW(Handle(c.Xml));
        EXPECT_EQ(connection.Sent, std::vector<std::string>{c.Reply});
        const auto log = env.Log();
        std::vector<std::string> expected{shown};
        expected.insert(expected.end(), c.Outcome.begin(), c.Outcome.end());
        // The two opening lines are skipped. Next comes the error's escaped text, then the usual
        // failure outcome and the closing line.
        EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before) + 2,
                                           log.end()),
                  expected);
        // The gate must be free after each error. A device that throws must not leave it locked
        // and stall the requests that follow.
        ASSERT_TRUE(env.Gate.try_lock());
        env.Gate.unlock();
    }
    // The failed issue is recorded like any other.
    EXPECT_EQ(env.Rows("select CardNo, RoomNo from T_IssueCardRecord"),
              (std::vector<std::vector<std::string>>{{"0", "00010208"}}));
}

TEST_F(HandlerTest, DeviceWorkWaitsForTheGate) {
    // Holds the gate so the reader's device work cannot start until unlock.
    auto held = env.Gate.Hold();
    std::thread reader([&] { Handle("<DoorRequest type=\"ReadCard\"/>"); });
    // The request reads and logs, then waits at the gate.
    Eventually([&] { return env.Log().size() >= 2; });
    // Gives the reader time to reach the device if the gate failed to stop it, so a read count of
    // 0 means it really waited.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(env.Device.Reads(), 0);
    held.unlock();
    reader.join();
    // Once released, the read happens and the reply goes out.
    EXPECT_EQ(env.Device.Reads(), 1);
    EXPECT_EQ(connection.Sent.size(), 1u);
}

} // namespace
} // namespace keyvane::test
