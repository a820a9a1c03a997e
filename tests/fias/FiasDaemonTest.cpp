// keyvaned with a FIAS link, on the simulated encoder, driven by the PMS's
// end over loopback: the handshake in both roles, the key records and their
// answers, records split and merged, a busy and a slow encoder, the link
// lost and made again, other desks' encoders, a code page other than UTF-8,
// and keyvane-client playing the PMS.

#include "cli/PmsEnd.h"
#include "support/BuildPrograms.h"
#include "support/DaemonHome.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/LogFiles.h"
#include "support/Sql.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace keyvane::test {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

enum class Role { Connecting, Listening };

const char* Name(Role role) {
    return role == Role::Connecting ? "PmsAddress" : "ListenPort";
}

// The installation's [FiasOption] section.
void Fias(DaemonHome& desk, const std::string& lines) {
    const std::string ini = desk.File("Option.ini");
    WriteFile(ini, ReadFile(ini) + "[FiasOption]\r\n" + lines);
}

// Starts `desk` with its link to `pms` in `role`, and `more` settings of
// [FiasOption]; the PMS is connected when it returns. The lock side's
// ListenPort, or 0.
std::uint16_t StartLinked(DaemonHome& desk, PmsEnd& pms, Role role, const std::string& more = "") {
    if (role == Role::Connecting) {
        Fias(desk, "PmsAddress=127.0.0.1:" + std::to_string(pms.Listen()) + "\r\n" + more);
        desk.Start();
        if (!pms.Accept())
            throw std::runtime_error("the lock side does not connect: " + desk.DaemonOut());
        return 0;
    }
    Fias(desk, "ListenPort=" + std::to_string(FreePort()) + "\r\nPmsAllowed=127.0.0.1\r\n" + more);
    desk.Start();
    // Start moves the port should another have taken it first.
    const std::uint16_t port = desk.FiasListenPort();
    pms.Connect(port);
    return port;
}

// Whether `out` has a line of the window's kind: the time, then `text`.
bool ShownWithTime(const std::string& out, const std::string& text) {
    const std::regex line("(^|\n)\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d " + text);
    return std::regex_search(out, line);
}

// The lines of `peer` that the log did not write, by its counts.
std::size_t HeldBack(const std::string& log, const std::string& peer) {
    const std::string counted = "来自 " + peer + " 的日志行过多（每秒至多 20 行），另有 ";
    std::size_t held = 0;
    for (std::size_t at = log.find(counted); at != std::string::npos;
         at = log.find(counted, at + 1))
        held += std::stoul(log.substr(at + counted.size()));
    return held;
}

std::string Hex(std::int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

// A simulated guest card's check-out (yymmddhhnn) and room text.
std::string CardCheckOut(const SimState& s) {
    return s.CardText.substr(26, 10);
}
std::string CardRoom(const SimState& s) {
    return s.CardText.substr(38, 16);
}

const std::string Room0208 = "3032303800000000"; // "0208", a byte per two digits

TEST(FiasDaemonTest, KeysIssuedCopiedReadAndEndedInBothRoles) {
    for (const Role role : {Role::Connecting, Role::Listening}) {
        SCOPED_TRACE(Name(role));
        DaemonHome desk;
        PmsEnd pms;
        StartLinked(desk, pms, role);

        const auto described = pms.Handshake();
        ASSERT_EQ(described.size(), 7u);
        EXPECT_TRUE(described[0].starts_with("LD|")) << described[0];
        EXPECT_EQ(RecordField(described[0], "IF"), "DL");
        EXPECT_FALSE(RecordField(described[0], "V#").empty());
        EXPECT_EQ(described[1], "LR|RIKR|FLKCWSRNKTGAGDDTG#GNDATI|");
        EXPECT_EQ(described[3], "LR|RIKA|FLASCTKCWSG#$2|");
        EXPECT_EQ(described[6], "LA|");

        // A first card: written on the encoder, the stay's start stored.
        const std::string first =
            pms.Ask("KR|KC1|WS7|RN208|KTN|GA261215|GD301218|DT11:30|G#4711|GNMeier|");
        const SimState card = desk.Encoder();
        EXPECT_EQ(first,
                  "KA|ASOK|CT208房卡已制好，请取卡|KC1|WS7|G#4711|$2" + Hex(card.CardNo()) + "|");
        EXPECT_EQ(CardCheckOut(card), "3012181130");
        EXPECT_EQ(CardRoom(card), Room0208);
        const Rows rooms = SqlRows(desk.Database(), "select RoomNo, LastCheckInTime from T_Room");
        ASSERT_EQ(rooms.size(), 1u);
        EXPECT_EQ(rooms[0][0], "00020208");

        // A copy for the same stay starts when the first card did.
        const std::string copy = pms.Ask("KR|KC1|WS8|RN208|KTD|GD301218|DT11:30|G#4711|GNMeier|");
        EXPECT_EQ(RecordField(copy, "AS"), "OK") << copy;
        EXPECT_EQ(RecordField(copy, "CT"), "208房复制卡已制好，请取卡");
        EXPECT_EQ(RecordField(copy, "WS"), "8");

        // The card on the encoder: its room for the PMS, its stay and its guest.
        EXPECT_EQ(pms.Ask("KZ|KC1|WS7|DA261215|TI103000|"),
                  "KZ|ASOK|CT此卡可开208房|KC1|WS7|RN208|GD301218|DT11:30|G#4711|GNMeier|");

        // Check-out ends the stay: a later copy no longer carries its start.
        EXPECT_EQ(pms.Ask("KD|KC1|WS7|RN208|G#4711|"),
                  "KA|ASOK|CT208房已在门锁系统退房|KC1|WS7|G#4711|");
        EXPECT_EQ(SqlRows(desk.Database(), "select LastCheckInTime from T_Room"), (Rows{{"NULL"}}));
        EXPECT_EQ(RecordField(pms.Ask("KR|KC1|WS7|RN208|KTD|GD301218|G#4800|"), "AS"), "OK");
        const Rows starts =
            SqlRows(desk.Database(), "select RegisterId, IsCopy, LastCheckInTime, GuestName "
                                     "from T_IssueCardRecord order by rowid");
        ASSERT_EQ(starts.size(), 3u);
        EXPECT_EQ(starts[0], (Rows::value_type{"4711", "0", rooms[0][1], "Meier"}));
        EXPECT_EQ(starts[1], (Rows::value_type{"4711", "1", rooms[0][1], "Meier"}));
        EXPECT_EQ(starts[2][0], "4800");
        EXPECT_NE(starts[2][2], rooms[0][1]);

        // Stopping ends the link with LE.
        desk.Terminate();
        pms.Until("LE");
        pms.Send("LE|");
        EXPECT_EQ(desk.WaitForExit(), 0) << desk.DaemonErr();
        // The log's lines are English; what is printed, as the window shows it, Chinese.
        const std::string out = desk.DaemonOut();
        for (const char* line : {"FIAS链路已连通\n", "FIAS链路已停止\n"})
            EXPECT_TRUE(ShownWithTime(out, line)) << line << " in " << out;
        for (const char* line : {" FIAS link alive\r\n", " FIAS link stopped\r\n"})
            EXPECT_NE(desk.LogText().find(line), std::string::npos) << line;

        // Every record in and out is one log line.
        const std::string log = desk.LogText();
        EXPECT_EQ(static_cast<int>(CountOf(log, " FIAS in: ")), pms.RecordsSent()) << log;
        EXPECT_EQ(static_cast<int>(CountOf(log, " FIAS out: ")), pms.RecordsTaken()) << log;
    }
}

TEST(FiasDaemonTest, RequestsThatAreRefusedOrNotServed) {
    DaemonHome desk;
    PmsEnd pms;
    StartLinked(desk, pms, Role::Listening, "FiasLanguage=en\r\n");
    // Before the handshake nothing is served.
    pms.Send("KR|KC1|WS7|RN301|KTN|GD301218|");
    pms.Handshake();

    const struct {
        const char* Record;
        const char* Answer;
    } cases[] = {
        {"KR|KC1|WS7|RN208|KTN|G#1|", "KA|ASUR|CTRequest lacks GD, check the PMS|KC1|WS7|G#1|"},
        {"KR|KC1|WS7|RN208|KTO|GD301218|",
         "KA|ASUR|CTOne-shot keys not supported, use new|KC1|WS7|"},
        {"KR|KC1|WS7|RN208|KTN|GD301218|K#2|", "KA|ASUR|CTOne key per request (K#1)|KC1|WS7|"},
        {"KR|KC5|WS7|RN208|KTN|GD301218|", "KA|ASNG|CTUnknown encoder 5, choose another|KC5|WS7|"},
        {"KR|KC1|WS7|RNA-1|KTN|GD301218|", "KA|ASNG|CTINVALID ROOM|KC1|WS7|"},
        {"KR|KC1|WS7|RN208|KTN|GD301318|", "KA|ASUR|CTInvalid GD, check the stay dates|KC1|WS7|"},
        {"KD|KC1|WS7|", "KA|ASUR|CTRequest lacks RN, check the PMS|KC1|WS7|"},
        {"KM|KC1|WS7|RN208|G#9|RO207|", "KA|ASUR|CTLock is offline: make a new key|KC1|WS7|G#9|"},
        {"KR|KC1|WS7|RN208|KTN|GD30", "KA|ASUR|CTMalformed record, check the PMS|KC1|WS7|"},
        {"kr|KC1|WS7|RN208|KTN|GD301218|", "KA|ASUR|CTMalformed record, check the PMS|KC1|WS7|"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pms.Ask(c.Record), c.Answer) << c.Record;
    // A record of a type the lock side does not handle is not answered.
    pms.Send("PS|RN208|");
    EXPECT_TRUE(pms.Ask("KZ|KC1|WS7|").starts_with("KZ|"));

    // The encoder's failures are retried by the clerk, never taken as done.
    ASSERT_EQ(desk.Sim({"remove"}).Status, 0);
    EXPECT_EQ(pms.Ask("KZ|KC1|WS7|"), "KZ|ASRY|CTPut a card on encoder 1|KC1|WS7|");
    EXPECT_EQ(pms.Ask("KR|KC1|WS7|RN208|KTN|GD301218|"),
              "KA|ASRY|CTEncoder 1: no card written, check it|KC1|WS7|");
    ASSERT_EQ(desk.Sim({"blank"}).Status, 0);
    ASSERT_EQ(desk.Sim({"detach"}).Status, 0);
    EXPECT_EQ(RecordField(pms.Ask("KR|KC1|WS7|RN208|KTN|GD301218|"), "AS"), "RY");
    EXPECT_EQ(RecordField(pms.Ask("KZ|KC1|WS7|"), "AS"), "RY");
    ASSERT_EQ(desk.Sim({"attach"}).Status, 0);
    ASSERT_EQ(desk.Sim({"fail-next-write"}).Status, 0);
    EXPECT_EQ(RecordField(pms.Ask("KR|KC1|WS7|RN208|KTN|GD301218|"), "AS"), "RY");

    // Nothing was written for the record before the handshake.
    EXPECT_EQ(SqlRows(desk.Database(), "select count(*) from T_IssueCardRecord where "
                                       "RoomNo='00030301'"),
              (Rows{{"0"}}));
    EXPECT_NE(
        desk.LogText().find("FIAS record before the link is alive, dropped: KR|KC1|WS7|RN301"),
        std::string::npos);
}

TEST(FiasDaemonTest, RecordsSplitMergedAndAmongNoise) {
    DaemonHome desk;
    PmsEnd pms;
    StartLinked(desk, pms, Role::Listening);
    pms.Handshake();

    // One record in three pieces, with noise before it.
    for (const std::string piece : {"\r\n\x02KR|KC1|WS7|RN2", "08|KTN|GD3012", "18|G#1|\x03\r\n"}) {
        pms.SendBytes(piece);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(RecordField(pms.Until("KA").back(), "AS"), "OK");

    // Two in one piece: the refusal at once, then the read.
    pms.SendBytes("\x02KZ|KC1|WS7|\x03\x02KM|KC1|WS9|RN208|\x03");
    const auto answers = pms.Until("KZ");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].starts_with("KA|ASUR|")) << answers[0];
    EXPECT_EQ(RecordField(answers[0], "WS"), "9");
    EXPECT_TRUE(answers[1].starts_with("KZ|ASOK|")) << answers[1];

    // A record past 2000 bytes is dropped with one line; the link goes on.
    pms.Send("KR|KC1|WS7|RN208|KTN|GD301218|GN" + std::string(2100, 'x') + "|");
    EXPECT_TRUE(pms.Ask("KZ|KC1|WS7|").starts_with("KZ|ASOK|"));
    EXPECT_EQ(CountOf(desk.LogText(), "FIAS record longer than 2000 bytes, dropped"), 1u);
}

// A PMS that floods the link gets every answer, and the log at most twenty
// of its lines a second; the others are counted.
TEST(FiasDaemonTest, AFloodOfRecordsIsAnsweredAndItsLogLinesBounded) {
    DaemonHome desk;
    PmsEnd pms;
    StartLinked(desk, pms, Role::Listening, "FiasLanguage=en\r\n");
    pms.Handshake();
    constexpr int Records = 300;
    std::string flood;
    for (int i = 0; i < Records; ++i)
        flood += "\x02KM|KC1|WS7|RN208|G#" + std::to_string(i) + "|RO207|\x03";
    const std::size_t before = desk.LogText().size();
    pms.SendBytes(flood);
    for (int i = 0; i < Records; ++i)
        ASSERT_EQ(pms.Next(),
                  "KA|ASUR|CTLock is offline: make a new key|KC1|WS7|G#" + std::to_string(i) + "|");
    std::size_t written = 0, held = 0;
    const auto tally = [&] {
        const std::string log = desk.LogText().substr(before);
        held = HeldBack(log, "FIAS对端 127.0.0.1");
        written = CountOf(log, " FIAS in: KM|") + CountOf(log, " FIAS out: KA|ASUR|");
        return written + held == 2u * Records;
    };
    // The last second's count comes once that second is over.
    EXPECT_TRUE(Eventually(tally, std::chrono::seconds(30)))
        << written << " written, " << held << " counted";
    EXPECT_GT(held, 0u);
    EXPECT_TRUE(pms.Ask("KZ|KC1|WS7|").starts_with("KZ|"));
}

TEST(FiasDaemonTest, BusyEncoderIsAnsweredBusyAtOnce) {
    DaemonHome desk({.LatencyMs = 200});
    PmsEnd pms;
    StartLinked(desk, pms, Role::Listening, "FiasLanguage=en\r\n");
    pms.Handshake();

    // The card takes more than a second; the read meanwhile is told BY, first.
    pms.Send("KR|KC1|WS7|RN208|KTN|GD301218|");
    pms.Send("KZ|KC1|WS8|");
    EXPECT_EQ(pms.Next(), "KZ|ASBY|CTEncoder 1 busy, try again|KC1|WS8|");
    EXPECT_EQ(RecordField(pms.Until("KA").back(), "AS"), "OK");

    // So is a key record while an XML request holds the encoder.
    std::thread xml([&] { desk.Client(ClientIssueArgs("03", "0301")); });
    const bool busy = Eventually([&] { return !desk.Encoder().Idle; });
    const std::string answer = pms.Ask("KR|KC1|WS7|RN209|KTN|GD301218|");
    xml.join();
    ASSERT_TRUE(busy);
    EXPECT_EQ(answer, "KA|ASBY|CTEncoder 1 busy, try again|KC1|WS7|");
    EXPECT_EQ(SqlRows(desk.Database(), "select RoomNo from T_IssueCardRecord order by rowid"),
              (Rows{{"00020208"}, {"00030301"}}));
}

TEST(FiasDaemonTest, SlowEncoderIsAnsweredRetryInTimeAndItsLateOutcomeKept) {
    DaemonHome desk({.LatencyMs = 300});
    PmsEnd pms;
    StartLinked(desk, pms, Role::Listening, "FiasLanguage=en\r\nAnswerWithinMs=400\r\n");
    pms.Handshake();
    EXPECT_EQ(pms.Ask("KR|KC1|WS7|RN208|KTN|GD301218|G#77|"),
              "KA|ASRY|CTEncoder 1 too slow, check the card|KC1|WS7|G#77|");
    // The card was written all the same: logged and recorded.
    ASSERT_TRUE(
        Eventually([&] { return desk.LogText().find("FIAS late outcome") != std::string::npos; }));
    const SimState card = desk.Encoder();
    EXPECT_NE(desk.LogText().find("FIAS late outcome, answered RY before: KA|ASOK|CTRoom 208 key "
                                  "ready, take the card|KC1|WS7|G#77|$2" +
                                  Hex(card.CardNo()) + "|"),
              std::string::npos)
        << desk.LogText();
    EXPECT_EQ(SqlRows(desk.Database(), "select RegisterId, CardNo from T_IssueCardRecord"),
              (Rows{{"77", std::to_string(card.CardNo())}}));
    // The late answer did not go to the PMS.
    EXPECT_EQ(pms.Next(500ms), std::nullopt);
}

TEST(FiasDaemonTest, LinkLostAndMadeAgainInBothRoles) {
    {
        SCOPED_TRACE("PmsAddress: the lock side connects again");
        DaemonHome desk;
        PmsEnd pms;
        StartLinked(desk, pms, Role::Connecting);
        pms.Handshake();
        EXPECT_EQ(RecordField(pms.Ask("KZ|KC1|WS7|"), "AS"), "RY"); // a blank card
        pms.Drop();
        ASSERT_TRUE(pms.Accept()) << desk.DaemonOut();
        pms.Handshake();
        EXPECT_EQ(RecordField(pms.Ask("KR|KC1|WS7|RN208|KTN|GD301218|"), "AS"), "OK");
        const std::string log = desk.LogText();
        for (const char* line :
             {"FIAS link lost: the PMS closed the connection\r\n", " again in 1 s\r\n"})
            EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
        EXPECT_EQ(CountOf(log, " FIAS link alive\r\n"), 2u) << log;
        EXPECT_TRUE(ShownWithTime(desk.DaemonOut(), "FIAS链路断开：the PMS closed the connection"))
            << desk.DaemonOut();
    }
    {
        SCOPED_TRACE("ListenPort: the PMS connects again, a newer connection replacing the older "
                     "once it has done the handshake");
        DaemonHome desk;
        PmsEnd first;
        const std::uint16_t port = StartLinked(desk, first, Role::Listening);
        first.Handshake();
        // A connection that stays silent cuts nobody off.
        PmsEnd second;
        second.Connect(port);
        EXPECT_EQ(RecordField(first.Ask("KZ|KC1|WS7|"), "AS"), "RY");
        second.Handshake();
        EXPECT_TRUE(first.ClosedByLockSide());
        EXPECT_EQ(RecordField(second.Ask("KR|KC1|WS7|RN208|KTN|GD301218|"), "AS"), "OK");
        second.Drop();
        PmsEnd third;
        third.Connect(port);
        third.Handshake();
        EXPECT_EQ(RecordField(third.Ask("KZ|KC1|WS7|"), "AS"), "OK");
        EXPECT_NE(desk.LogText().find(" replaces the one from 127.0.0.1:"), std::string::npos);
    }
}

TEST(FiasDaemonTest, KeysOnAnotherDesksEncoderAndADeskThatIsDown) {
    DaemonHome deskB;
    deskB.Start();
    DaemonHome deskA;
    PmsEnd pms;
    const std::uint16_t nobody = FreePort();
    StartLinked(deskA, pms, Role::Listening,
                "FiasLanguage=en\r\nRemoteEncoders=2=127.0.0.1:" + std::to_string(deskB.Port()) +
                    ",3=127.0.0.1:" + std::to_string(nobody) + "\r\n");
    pms.Handshake();

    // Desk B's encoder writes the card; desk A's is not touched.
    const std::string first = pms.Ask("KR|KC2|WS7|RN208|KTN|GD301218|DT11:30|G#4711|GNMeier|");
    const SimState atB = deskB.Encoder();
    EXPECT_EQ(first, "KA|ASOK|CTRoom 208 key ready, take the card|KC2|WS7|G#4711|$2" +
                         Hex(atB.CardNo()) + "|");
    EXPECT_EQ(CardRoom(atB), Room0208);
    EXPECT_EQ(CardCheckOut(atB), "3012181130");
    EXPECT_EQ(deskA.Encoder().Card, "blank");
    EXPECT_EQ(RecordField(pms.Ask("KR|KC2|WS7|RN208|KTD|GD301218|DT11:30|G#4711|GNMeier|"), "AS"),
              "OK");
    // Desk B keeps the records of its cards: the copy carries the stay's start.
    const Rows atBRecords =
        SqlRows(deskB.Database(), "select RegisterId, RoomNo, IsCopy, GuestName, LastCheckInTime "
                                  "from T_IssueCardRecord order by rowid");
    ASSERT_EQ(atBRecords.size(), 2u);
    EXPECT_EQ(atBRecords[0][0], "4711");
    EXPECT_EQ(atBRecords[0][1], "00020208");
    EXPECT_EQ(atBRecords[1][2], "1");
    EXPECT_EQ(atBRecords[0][4], atBRecords[1][4]);

    // Desk B's read gives the card number only; its records are not desk A's.
    EXPECT_EQ(pms.Ask("KZ|KC2|WS7|"), "KZ|ASOK|CTCard " + std::to_string(deskB.Encoder().CardNo()) +
                                          " read, its room not on record|KC2|WS7|");
    EXPECT_EQ(RecordField(pms.Ask("KD|KC2|WS7|RN208|"), "AS"), "OK");

    // A zero character in a guest name reaches the other desk as a character
    // reference, not as the end of the request.
    EXPECT_EQ(
        RecordField(pms.Ask(std::string("KR|KC2|WS7|RN209|KTN|GD301218|GNAn\0na|", 38)), "AS"),
        "OK");
    EXPECT_EQ(
        SqlRows(deskB.Database(), "select count(*) from T_IssueCardRecord where RoomNo='00020209'"),
        (Rows{{"1"}}));

    // A desk that does not answer.
    EXPECT_EQ(pms.Ask("KR|KC3|WS7|RN208|KTN|GD301218|"),
              "KA|ASRY|CTNo answer from desk 127.0.0.1:" + std::to_string(nobody) + "|KC3|WS7|");
    ASSERT_EQ(deskB.Sim({"remove"}).Status, 0);
    EXPECT_EQ(RecordField(pms.Ask("KZ|KC2|WS7|"), "AS"), "RY");
}

TEST(FiasDaemonTest, GbkLinkCarriesAChineseGuestName) {
    DaemonHome desk;
    PmsEnd pms("GBK");
    StartLinked(desk, pms, Role::Listening, "CodePage=GBK\r\n");
    pms.Handshake();
    const std::string issued = pms.Ask("KR|KC1|WS7|RN208|KTN|GD301218|G#88|GN张伟|");
    EXPECT_EQ(RecordField(issued, "AS"), "OK") << issued;
    EXPECT_EQ(RecordField(issued, "CT"), "208房卡已制好，请取卡");
    EXPECT_EQ(SqlRows(desk.Database(), "select GuestName from T_IssueCardRecord"),
              (Rows{{"张伟"}}));
    EXPECT_EQ(RecordField(pms.Ask("KZ|KC1|WS7|"), "GN"), "张伟");
    // A record that is not GBK is refused, in the code page's Chinese.
    pms.SendBytes("\x02KR|KC1|WS7|RN208|KTN|GD301218|GN\xff\xff|\x03");
    EXPECT_EQ(pms.Until("KA").back(), "KA|ASUR|CT记录无法读取，请检查编码|KC1|WS7|");
}

TEST(FiasDaemonTest, SettingsThatDoNotReadStopStartUp) {
    const struct {
        const char* Fias;
        const char* Rooms; // FiasRooms.csv, or null
        const char* Named;
    } cases[] = {
        {"PmsAddress=10.0.0.5\r\n", nullptr, "PmsAddress=10.0.0.5"},
        {"ListenPort=5010\r\nCodePage=UTF-16\r\n", nullptr, "CodePage=UTF-16"},
        {"ListenPort=5010\r\nPmsAllowed=127.0.0.1\r\n", "208,00,02,0208\r\n209,00,02,0208\r\n",
         "FiasRooms.csv line 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Fias);
        DaemonHome desk;
        Fias(desk, c.Fias);
        if (c.Rooms)
            WriteFile(desk.File("FiasRooms.csv"), c.Rooms);
        try {
            desk.Start();
            ADD_FAILURE() << "started";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.Named), std::string::npos) << e.what();
        }
        EXPECT_NE(desk.LogText().find(c.Named), std::string::npos);
    }
}

// A misspelled key leaves the link off; the daemon says so at its start, in
// the log and on standard error, and serves.
TEST(FiasDaemonTest, MisspelledKeyIsSaidAtStartUp) {
    DaemonHome desk;
    Fias(desk, "PmsAdress=127.0.0.1:5010\r\n");
    desk.Start();
    const std::string warning = "Key PmsAdress under [FiasOption] in " + desk.File("Option.ini") +
                                " is read by nothing: misspelled, or under another section?";
    EXPECT_EQ(desk.Client({"read"}).Status, 1); // a blank card: served
    EXPECT_EQ(desk.Stop(), 0);
    EXPECT_NE(desk.DaemonErr().find("keyvane: " + warning + "\n"), std::string::npos)
        << desk.DaemonErr();
    EXPECT_NE(desk.LogText().find(warning), std::string::npos);
}

TEST(FiasDaemonTest, ClientPlaysThePmsInBothRoles) {
    TempDir scratch;
    const auto client = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all = {"--timeout", "30", "fias"};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<Child>(BuildProgram("keyvane-client"), all,
                                       std::map<std::string, std::string>{}, scratch.Path());
    };
    {
        SCOPED_TRACE("the lock side listens");
        DaemonHome desk;
        Fias(desk, "ListenPort=" + std::to_string(FreePort()) + "\r\nPmsAllowed=127.0.0.1\r\n");
        desk.Start();
        const std::uint16_t port = desk.FiasListenPort();
        const RunResult issued = client({"--connect", "127.0.0.1:" + std::to_string(port),
                                         "KR|KC1|WS7|RN208|KTN|GD301218|G#5|"})
                                     ->Finish();
        EXPECT_EQ(issued.Status, 0) << issued.Err;
        EXPECT_TRUE(issued.Out.starts_with("KA|ASOK|CT208房卡已制好，请取卡|KC1|WS7|G#5|$2"))
            << issued.Out;
        EXPECT_NE(issued.Err.find("< LR|RIKR|"), std::string::npos) << issued.Err;
        // Another answer status is a failure.
        const RunResult refused =
            client({"--connect", "127.0.0.1:" + std::to_string(port), "KZ|KC9|WS7|"})->Finish();
        EXPECT_EQ(refused.Status, 1);
        EXPECT_TRUE(refused.Out.starts_with("KZ|ASNG|")) << refused.Out;
    }
    {
        SCOPED_TRACE("the lock side connects");
        const std::uint16_t port = FreePort();
        auto waiting = client({"--listen", std::to_string(port), "KZ|KC1|WS7|"});
        DaemonHome desk;
        Fias(desk, "PmsAddress=127.0.0.1:" + std::to_string(port) + "\r\n");
        desk.Start();
        const RunResult read = waiting->Finish();
        EXPECT_EQ(read.Status, 1) << read.Err; // a blank card: RY
        EXPECT_TRUE(read.Out.starts_with("KZ|ASRY|")) << read.Out;
    }
    // Nobody there: no answer.
    EXPECT_EQ(client({"--connect", "127.0.0.1:" + std::to_string(FreePort()), "KZ|KC1|WS7|"})
                  ->Finish()
                  .Status,
              2);
}

// A line of /proc/<pid>/status, as a number ("Threads", "VmRSS" in kB).
long ProcStatus(pid_t pid, const std::string& key) {
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("\n" + key + ":");
    if (at == std::string::npos)
        return -1;
    return std::stol(status.substr(at + key.size() + 2));
}

TEST(FiasDaemonTest, OnlyAllowedPeersReachTheListeningLink) {
    const struct {
        const char* SysOption; // more lines of [SysOption]
        const char* Fias;      // more lines of [FiasOption]
        const char* List;      // the list the log names
    } cases[] = {
        {"", "PmsAllowed=127.0.0.2\r\n", "PmsAllowed"},
        // PmsAllowed is the link's list; AllowedClients stays the XML port's.
        {"AllowedClients=127.0.0.1\r\n", "PmsAllowed=127.0.0.2\r\n", "PmsAllowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.List);
        DaemonHome desk;
        const std::string ini = desk.File("Option.ini");
        std::string text = ReadFile(ini);
        text.insert(text.find("[SysOption]\r\n") + 13, c.SysOption);
        WriteFile(ini, text);
        const std::uint16_t port = FreePort();
        Fias(desk, "ListenPort=" + std::to_string(port) + "\r\n" + c.Fias);
        desk.Start();
        PmsEnd pms;
        pms.Connect(desk.FiasListenPort(), PmsEnd::Patience, "127.0.0.2");
        pms.Handshake();
        // A stranger is closed before it can take or read anything, each time.
        for (int i = 0; i < 3; ++i) {
            PmsEnd stranger;
            stranger.Connect(desk.FiasListenPort());
            EXPECT_TRUE(stranger.ClosedByLockSide());
            EXPECT_EQ(stranger.Next(0ms), std::nullopt);
        }
        EXPECT_EQ(RecordField(pms.Ask("KZ|KC1|WS7|"), "AS"), "RY"); // a blank card
        // Logged once a minute per address, not once per connection.
        EXPECT_EQ(
            CountOf(desk.LogText(), "FIAS link: a connection from 127.0.0.1 refused, not in " +
                                        std::string(c.List)),
            1u)
            << desk.LogText();
    }
}

TEST(FiasDaemonTest, AnswerToALostConnectionIsLoggedNotSentOnTheNext) {
    DaemonHome desk({.LatencyMs = 300});
    PmsEnd first;
    const std::uint16_t port = StartLinked(desk, first, Role::Listening);
    first.Handshake();
    first.Send("KR|KC1|WS7|RN208|KTN|GD301218|G#55|");
    first.Drop();
    PmsEnd second;
    second.Connect(port);
    second.Handshake();
    ASSERT_TRUE(Eventually([&] {
        return desk.LogText().find("FIAS answer not sent: the link that asked is gone: KA|ASOK|") !=
               std::string::npos;
    })) << desk.LogText();
    // Written and recorded all the same; the new link hears nothing of it.
    EXPECT_EQ(SqlRows(desk.Database(), "select RegisterId from T_IssueCardRecord"), (Rows{{"55"}}));
    EXPECT_EQ(second.Next(500ms), std::nullopt);
    EXPECT_EQ(RecordField(second.Ask("KZ|KC1|WS7|"), "G#"), "55");
}

TEST(FiasDaemonTest, StopAnswersTheCardInTheEncoderBeforeLinkEnd) {
    DaemonHome desk({.LatencyMs = 300});
    PmsEnd pms;
    StartLinked(desk, pms, Role::Listening);
    pms.Handshake();
    pms.Send("KR|KC1|WS7|RN208|KTN|GD301218|G#66|");
    ASSERT_TRUE(Eventually([&] { return !desk.Encoder().Idle; }));
    desk.Terminate();
    const auto records = pms.Until("LE");
    ASSERT_GE(records.size(), 2u);
    EXPECT_TRUE(records[records.size() - 2].starts_with("KA|ASOK|")) << records.front();
    EXPECT_EQ(RecordField(records[records.size() - 2], "G#"), "66");
    pms.Send("LE|");
    EXPECT_EQ(desk.WaitForExit(), 0) << desk.DaemonErr();
    EXPECT_EQ(SqlRows(desk.Database(), "select RegisterId from T_IssueCardRecord"), (Rows{{"66"}}));
}

TEST(FiasDaemonTest, ManyCheckOutsDuringOneCardNeedNoThreadsOfTheirOwn) {
    DaemonHome desk({.LatencyMs = 400});
    PmsEnd pms;
    StartLinked(desk, pms, Role::Listening, "FiasLanguage=en\r\nAnswerWithinMs=120000\r\n");
    pms.Handshake();
    const pid_t pid = desk.DaemonPid();
    constexpr int checkOuts = 3000;
    pms.Send("KR|KC1|WS7|RN208|KTN|GD301218|");
    ASSERT_TRUE(Eventually([&] { return !desk.Encoder().Idle; }));
    // The card is being written: the burst comes now.
    const long threadsBefore = ProcStatus(pid, "Threads"), rssBefore = ProcStatus(pid, "VmRSS");
    std::string burst;
    for (int i = 0; i < checkOuts; ++i)
        burst += "\x02KD|KC1|WS7|RN208|G#" + std::to_string(i) + "|\x03";
    pms.SendBytes(burst);
    // Every record taken has its line, written or counted among the PMS's
    // lines that the log held back (said once their second is over).
    ASSERT_TRUE(Eventually([&] {
        const std::string log = desk.LogText();
        return CountOf(log, "FIAS in: KD|") + HeldBack(log, "FIAS对端 127.0.0.1") >=
               static_cast<std::size_t>(checkOuts);
    }));
    const long threadsDuring = ProcStatus(pid, "Threads"), rssDuring = ProcStatus(pid, "VmRSS");

    int answers = 0, busy = 0, done = 0;
    while (answers < checkOuts + 1) {
        const auto record = pms.Next(60s);
        ASSERT_TRUE(record.has_value()) << answers << " answers";
        if (!record->starts_with("KA|"))
            continue;
        ++answers;
        busy += RecordField(*record, "AS") == "BY";
        done += RecordField(*record, "CT") == "Room 208 checked out on the locks";
    }
    const long threadsAfter = ProcStatus(pid, "Threads"), rssAfter = ProcStatus(pid, "VmRSS");
    std::printf("threads %ld/%ld/%ld, RSS %ld/%ld/%ld kB before/during/after %d KDs\n",
                threadsBefore, threadsDuring, threadsAfter, rssBefore, rssDuring, rssAfter,
                checkOuts);
    RecordProperty("threads", std::to_string(threadsBefore) + "/" + std::to_string(threadsDuring) +
                                  "/" + std::to_string(threadsAfter));
    RecordProperty("rss_kb", std::to_string(rssBefore) + "/" + std::to_string(rssDuring) + "/" +
                                 std::to_string(rssAfter));
    // The XML server keeps a thread or two of its own for a while; a thread
    // per check-out would be thousands.
    EXPECT_LE(threadsDuring, threadsBefore + 2);
    EXPECT_LE(threadsAfter, threadsBefore + 2);
    // Those beyond the queue's bound were told busy; the rest were done in turn.
    EXPECT_GT(busy, 0);
    EXPECT_EQ(busy + done, checkOuts);
    EXPECT_EQ(desk.Stop(), 0) << desk.DaemonErr();
}

TEST(FiasDaemonTest, StxFloodIsLoggedAsACountNotALineEach) {
    DaemonHome desk;
    PmsEnd pms;
    StartLinked(desk, pms, Role::Listening);
    pms.Handshake();
    constexpr std::size_t flood = 100000;
    pms.SendBytes(std::string(flood, '\x02'));
    EXPECT_TRUE(pms.Ask("KZ|KC1|WS7|").starts_with("KZ|"));
    // Every fragment is counted: the lines that name one and the counts.
    const std::string counted = "cut short or too long: ";
    std::size_t total = 0;
    ASSERT_TRUE(Eventually([&] {
        const std::string log = desk.LogText();
        total = CountOf(log, "FIAS record cut short by a new STX");
        for (std::size_t at = log.find(counted); at != std::string::npos;
             at = log.find(counted, at + 1))
            total += std::stoul(log.substr(at + counted.size()));
        return total == flood;
    })) << total;
    EXPECT_LE(CountOf(desk.LogText(), "FIAS record"), 20u);
}

TEST(FiasDaemonTest, LinkLinesShownWithTimeAndARepeatedFailureOnce) {
    DaemonHome desk;
    const std::uint16_t nobody = FreePort();
    Fias(desk, "PmsAddress=127.0.0.1:" + std::to_string(nobody) + "\r\n");
    desk.Start();
    // Tries after 1, 2 and 4 s: each in the log, the first only on the screen.
    ASSERT_TRUE(Eventually(
        [&] { return CountOf(desk.LogText(), "FIAS link: cannot connect to the PMS") >= 3; }));
    const std::string out = desk.DaemonOut();
    EXPECT_EQ(CountOf(out, "FIAS链路：无法连接PMS"), 1u) << out;
    EXPECT_TRUE(ShownWithTime(out, "FIAS链路：无法连接PMS 127.0.0.1:" + std::to_string(nobody)))
        << out;
    EXPECT_EQ(desk.Stop(), 0);
}

TEST(FiasDaemonTest, TakenListenPortMovesOnStart) {
    // Another program holds the port first written for the link.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const std::uint16_t taken = ntohs(a.sin_port);

    DaemonHome desk;
    Fias(desk, "ListenPort=" + std::to_string(taken) + "\r\nPmsAllowed=127.0.0.1\r\n");
    desk.Start();
    ::close(holder);
    EXPECT_NE(desk.FiasListenPort(), taken);
    PmsEnd pms;
    pms.Connect(desk.FiasListenPort());
    pms.Handshake();
    EXPECT_TRUE(pms.Ask("KZ|KC1|WS7|").starts_with("KZ|"));
}

} // namespace
} // namespace keyvane::test
