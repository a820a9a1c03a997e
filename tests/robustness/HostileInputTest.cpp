// Requests a careless or hostile client could send, each on its own
// connection to one running keyvaned, each followed by a good ReadCard on a
// new connection that must still be answered.

#include "support/DaemonHome.h"
#include "support/Eventually.h"
#include "support/LogFiles.h"
#include "support/LoopbackClient.h"
#include "support/Sql.h"
#include "support/WireTexts.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace keyvane::test {
namespace {

// A guest card of card number 0x1234 = 4660, laid on the encoder before the
// server starts.
constexpr const char* KnownCard = "0001234F"
                                  "552101"
                                  "0001"
                                  "0000"
                                  "0001"
                                  "3005031200"
                                  "00"
                                  "3032303800000000"
                                  "02";

enum class Outcome {
    Unread,       // never handled (no zero byte, too long): no reply, nothing logged
    Rejected,     // logged as received, then dropped: no reply, no closing line
    UnknownKind,  // logged with its closing line, no reply
    Read,         // the ReadCard reply for the card on the encoder
    Issued,       // a card written: 200 with its number and one issue record
    // 500 before anything is stored or written: a card for no room, one that
    // would open nothing, or one that would outlive its stay
    DeadCardRefused,
};

struct HostileCase {
    std::string Name;
    std::string Bytes; // sent as they are: a request's zero byte is part of them
    Outcome Expect;
    std::string RecordIsCopy = {}; // Issued: the record's IsCopy column
    std::string RecordGuest = {};  // Issued: the record's GuestName column
    std::string LogHas = {};       // in the lines this request added to the log
    std::string LogLacks = {};
    // No zero byte: the connection is held open while another client is
    // served, then half-closed.
    bool HalfClose = false;
};

// Resident and peak memory of a process, in KiB.
std::int64_t ProcessMemoryKiB(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.starts_with(key))
            return std::stoll(line.substr(key.size()));
    throw std::runtime_error(std::string("no ") + field + " for process " + std::to_string(pid));
}

std::string ReadCardWith(const std::string& attributeBytes) {
    return "<DoorRequest type=\"ReadCard\" note=\"" + attributeBytes + "\"/>";
}

// A ReadCard request of exactly `size` bytes.
std::string ReadCardOfSize(std::size_t size) {
    const std::string head = "<DoorRequest type=\"ReadCard\" pad=\"", tail = "\"/>";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string IssueWith(std::size_t position, const std::string& value) {
    std::vector<std::string> v = IssueValues();
    v.at(position) = value;
    return IssueXml(v);
}

const char* const BillionLaughs =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE DoorRequest [\n"
    " <!ENTITY lol \"lol\">\n"
    " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
    " <!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
    " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
    " <!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
    " <!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">\n"
    " <!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">\n"
    " <!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">\n"
    " <!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">\n"
    " <!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">\n"
    "]>\n";

// Peak memory may grow by this much over a whole table; an entity expanded
// a billion times would need gigabytes.
constexpr std::int64_t PeakGrowthLimitKiB = 64 * 1024;

class HostileInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(server.Sim({"put", KnownCard}).Status, 0);
        server.Start();
        logPath = server.LogPath();
        ASSERT_FALSE(logPath.empty());
        peakAtStart = ProcessMemoryKiB(server.DaemonPid(), "VmHWM");
        ExpectGoodRead(4660);
    }

    void TearDown() override {
        const std::int64_t peak = ProcessMemoryKiB(server.DaemonPid(), "VmHWM");
        EXPECT_LT(peak - peakAtStart, PeakGrowthLimitKiB)
            << "peak resident memory grew from " << peakAtStart << " KiB to " << peak << " KiB";
        EXPECT_EQ(server.Stop(), 0) << server.DaemonErr();
        EXPECT_EQ(server.DaemonErr(), "");
        EXPECT_EQ(server.Encoder().Overlaps, 0);
    }

    // From an address of its own too, so that the reads between the cases
    // do not add up to what the log bounds for one client.
    void ExpectGoodRead(std::int64_t cardNo) {
        constexpr const char* closing = " 完成一次操作\r\n";
        const std::size_t closed = CountOf(ReadFile(logPath), closing);
        const std::string from = "127.0.0." + std::to_string(10 + cases_++ % 240);
        const WireResult r = Exchange(server.Port(), WithZero("<DoorRequest type=\"ReadCard\"/>"),
                                      std::chrono::seconds(30), from);
        EXPECT_EQ(r.Received, WithZero(ReadOkReply(cardNo))) << "the server no longer serves";
        EXPECT_TRUE(Eventually([&] { return CountOf(ReadFile(logPath), closing) > closed; }))
            << "no closing line in the log after the reply";
    }

    std::vector<std::vector<std::string>> Records() {
        return SqlRows(server.Database(), "select rowid, CardNo, RoomNo, IsCopy, GuestName from "
                                          "T_IssueCardRecord order by rowid");
    }

    void Run(const HostileCase& c) {
        SCOPED_TRACE(c.Name);
        // Each case a client of its own: the log bounds what one client
        // makes it write, and here each case's lines are looked at.
        const std::string from = "127.0.0." + std::to_string(10 + cases_++ % 240);
        std::unique_ptr<LoopbackClient> held;
        if (c.HalfClose) {
            held = std::make_unique<LoopbackClient>(server.Port(), from);
            held->Send(c.Bytes);
        }
        SimState sim0 = server.Encoder();
        if (held) {
            // A client that has not finished its request holds nobody up.
            ExpectGoodRead(sim0.CardNo());
            EXPECT_TRUE(held->QuietAndOpen()) << "the server gave up on a silent client";
            sim0 = server.Encoder();
        }
        const auto records0 = Records();
        const std::int64_t rooms0 = SqlCount(server.Database(), "T_Room");
        const auto logSize0 = std::filesystem::file_size(logPath);

        WireResult wire;
        if (held) {
            held->ShutdownWrite();
            wire = held->ReadToClose();
        } else {
            wire = Exchange(server.Port(), c.Bytes, std::chrono::seconds(30), from);
        }
        EXPECT_TRUE(wire.Closed) << "the server did not close the connection";

        const SimState sim1 = server.Encoder();
        const auto records1 = Records();
        const std::string log = ReadFile(logPath).substr(logSize0);
        const std::size_t received = CountOf(log, "收到消息: \r\n  ");
        const std::size_t finished = CountOf(log, "完成一次操作\r\n");

        const bool touchesNothing = c.Expect == Outcome::Unread || c.Expect == Outcome::Rejected ||
                                    c.Expect == Outcome::UnknownKind ||
                                    c.Expect == Outcome::DeadCardRefused;
        if (touchesNothing) {
            EXPECT_EQ(sim1.Calls, sim0.Calls) << "the encoder was called";
            EXPECT_EQ(sim1.CardText, sim0.CardText);
            EXPECT_EQ(SqlCount(server.Database(), "T_Room"), rooms0);
        }

        switch (c.Expect) {
        case Outcome::Unread:
            EXPECT_EQ(wire.Received, "");
            EXPECT_EQ(received, 0u) << log;
            EXPECT_EQ(records1, records0);
            break;
        case Outcome::Rejected:
            EXPECT_EQ(wire.Received, "");
            EXPECT_EQ(received, 1u) << log;
            EXPECT_EQ(finished, 0u) << log;
            EXPECT_EQ(records1, records0);
            break;
        case Outcome::UnknownKind:
            EXPECT_EQ(wire.Received, "");
            EXPECT_EQ(received, 1u);
            EXPECT_EQ(finished, 1u);
            EXPECT_EQ(CountOf(log, "执行操作->\r\n"), 1u);
            // Those three entries and nothing else (the request is the second line).
            EXPECT_EQ(CountOf(log, "\r\n"), 4u) << log;
            EXPECT_EQ(records1, records0);
            break;
        case Outcome::Read:
            EXPECT_EQ(wire.Received, WithZero(ReadOkReply(sim0.CardNo())));
            EXPECT_EQ(sim1.CardText, sim0.CardText);
            EXPECT_EQ(finished, 1u);
            EXPECT_EQ(records1, records0);
            break;
        case Outcome::Issued:
            EXPECT_GT(sim1.Calls, sim0.Calls);
            EXPECT_EQ(sim1.CardText.substr(8, 6), "552101");
            EXPECT_EQ(wire.Received, WithZero(IssueOkReply(sim1.CardNo())));
            EXPECT_EQ(finished, 1u);
            ASSERT_EQ(records1.size(), records0.size() + 1);
            EXPECT_EQ(records1.back()[1], std::to_string(sim1.CardNo()));
            if (!c.RecordIsCopy.empty()) {
                EXPECT_EQ(records1.back()[3], c.RecordIsCopy);
            }
            if (!c.RecordGuest.empty()) {
                EXPECT_EQ(records1.back()[4], c.RecordGuest);
            }
            break;
        case Outcome::DeadCardRefused:
            EXPECT_EQ(wire.Received, WithZero(IssueFailedReply()));
            EXPECT_EQ(sim1.Calls, sim0.Calls);
            EXPECT_EQ(finished, 1u);
            EXPECT_EQ(records1, records0);
            break;
        }
        if (!c.LogHas.empty()) {
            EXPECT_NE(log.find(c.LogHas), std::string::npos) << log;
        }
        if (!c.LogLacks.empty()) {
            EXPECT_EQ(log.find(c.LogLacks), std::string::npos) << log;
        }

        ExpectGoodRead(sim1.CardNo());
    }

    DaemonHome server{{.UseNativeDoorlockDb = true, .SaveDoorlockRecord = true}};
    std::string logPath;
    int cases_ = 0;
    std::int64_t peakAtStart = 0;
};

TEST_F(HostileInputTest, Framing) {
    const std::string readCard = "<DoorRequest type=\"ReadCard\"/>";
    const std::string issue = WithZero(IssueXml(IssueValues()));
    const std::string plain16384(16384, 'a');
    const HostileCase cases[] = {
        {"no zero byte, then a close", readCard, Outcome::Unread, {}, {}, {}, {}, true},
        {"nothing at all, then a close", "", Outcome::Unread, {}, {}, {}, {}, true},
        {"exactly 16384 bytes", WithZero(ReadCardOfSize(16384)), Outcome::Read},
        {"16385 bytes", WithZero(ReadCardOfSize(16385)), Outcome::Unread},
        {"16384 bytes of plain text",
         WithZero(plain16384),
         Outcome::Rejected,
         {},
         {},
         // Not XML: cut short, with its size.
         "收到消息: \r\n  " + plain16384.substr(0, 200) + "...（共 16384 字节）\r\n",
         plain16384.substr(0, 201)},
        {"16385 bytes of plain text", WithZero(plain16384 + "a"), Outcome::Unread},
        {"a megabyte without a zero byte", std::string(1 << 20, '<'), Outcome::Unread},
        {"a megabyte after the zero byte", WithZero(readCard) + std::string(1 << 20, 'x'),
         Outcome::Read},
        {"an issue after the zero byte",
         WithZero(readCard) + issue + "trailing",
         Outcome::Read,
         {},
         {},
         {},
         "IssueCard"},
        {"the zero byte first",
         WithZero("") + WithZero(readCard),
         Outcome::Rejected,
         {},
         {},
         "收到消息: \r\n  \r\n"},
        {"line ends inside the request",
         WithZero("<DoorRequest\r\n type=\"ReadCard\">\r\n\n</DoorRequest>"), Outcome::Read},
    };
    for (const HostileCase& c : cases)
        Run(c);
}

TEST_F(HostileInputTest, InvalidUtf8) {
    struct Bytes {
        const char* Name;
        const char* Value;
    };
    const Bytes invalid[] = {
        {"a two-byte sequence cut", "\xC3"},
        {"a three-byte sequence cut", "\xE5\x8F"},
        {"a four-byte sequence cut", "\xF0\x9F\x98"},
        {"an overlong slash", "\xC0\xAF"},
        {"an overlong zero", "\xC0\x80"},
        {"an overlong three-byte form", "\xE0\x80\xAF"},
        {"an overlong four-byte form", "\xF0\x80\x80\xAF"},
        {"a lone continuation byte", "\x80"},
        {"a run of continuation bytes", "\xBF\xBF\xBF"},
        {"a high surrogate", "\xED\xA0\x80"},
        {"a low surrogate", "\xED\xBF\xBF"},
        {"a surrogate pair encoded one by one", "\xED\xA0\xBD\xED\xB8\x80"},
        {"a value above U+10FFFF", "\xF4\x90\x80\x80"},
        {"the bytes FE and FF", "\xFE\xFF"},
        {"GBK text", "\xD5\xC5\xC8\xFD"},
    };
    std::vector<HostileCase> cases;
    for (const Bytes& b : invalid)
        cases.push_back({b.Name,
                         WithZero(ReadCardWith(b.Value)),
                         Outcome::Rejected,
                         {},
                         {},
                         "收到消息: \r\n  \r\n"});
    cases.push_back({"a sequence cut at the end of the request",
                     WithZero("<DoorRequest type=\"ReadCard\"/>\xE5\x8F"), Outcome::Rejected});
    // The same request with well-formed characters is served.
    cases.push_back({"well-formed Chinese text",
                     WithZero(ReadCardWith("发卡")),
                     Outcome::Read,
                     {},
                     {},
                     "收到消息: \r\n  " + ReadCardWith("发卡") + "\r\n"});
    for (const HostileCase& c : cases)
        Run(c);
}

TEST_F(HostileInputTest, Markup) {
    WriteFile(server.File("secret.txt"), "TOP-SECRET-CONTENT");
    const std::string externalEntity = "<?xml version=\"1.0\"?>\n<!DOCTYPE DoorRequest [\n"
                                       " <!ENTITY xxe SYSTEM \"file://" +
                                       server.File("secret.txt") + "\">\n]>\n";
    std::vector<std::string> laughs = IssueValues();
    laughs[5] = "&lol9;";
    std::vector<std::string> xxe = IssueValues();
    xxe[5] = "&xxe;";

    std::string deep = "<DoorRequest type=\"ReadCard\">";
    const std::size_t levels = (16384 - deep.size() - 14) / 7;
    for (std::size_t i = 0; i < levels; ++i)
        deep += "<a>";
    for (std::size_t i = 0; i < levels; ++i)
        deep += "</a>";
    deep += "</DoorRequest>";
    ASSERT_LE(deep.size(), 16384u);
    std::string unclosed;
    while (unclosed.size() + 3 <= 16384)
        unclosed += "<a>";
    std::string manyAttributes = "<DoorRequest";
    for (int i = 0; manyAttributes.size() < 16000; ++i)
        manyAttributes += " a" + std::to_string(i) + "=\"\"";
    manyAttributes += " type=\"ReadCard\"/>";
    const std::string readCardThenErase =
        "<DoorRequest type=\"ReadCard\"/><DoorRequest type=\"EraseCard\"/>";

    const HostileCase cases[] = {
        {"empty text", WithZero(""), Outcome::Rejected},
        {"plain text", WithZero("hello, front desk"), Outcome::Rejected},
        {"only blanks and line ends", WithZero(" \r\n\t "), Outcome::Rejected},
        {"only an XML declaration", WithZero("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"),
         Outcome::Rejected},
        {"only a comment", WithZero("<!-- ReadCard -->"), Outcome::Rejected},
        {"an unclosed root", WithZero("<DoorRequest type=\"ReadCard\">"), Outcome::Rejected},
        {"a wrong close tag", WithZero("<DoorRequest type=\"ReadCard\"></DoorResponse>"),
         Outcome::Rejected},
        {"a tag cut short", WithZero("<DoorRequest type=\"ReadCard\""), Outcome::Rejected},
        {"an unquoted attribute", WithZero("<DoorRequest type=ReadCard/>"), Outcome::Rejected},
        {"an issue with an unclosed child", WithZero(IssueWith(4, "<b>0208")), Outcome::Rejected},
        {"a second top-level element", WithZero(readCardThenErase), Outcome::Read},
        {"entities that would expand a billion times",
         WithZero(BillionLaughs +
                  std::string("<DoorRequest type=\"ReadCard\">&lol9;</DoorRequest>")),
         Outcome::Read},
        {"a guest name that would expand a billion times",
         WithZero(IssueXml(laughs, BillionLaughs)),
         Outcome::Issued,
         {},
         "&lol9;"},
        {"a guest name from an external entity",
         WithZero(IssueXml(xxe, externalEntity)),
         Outcome::Issued,
         {},
         "&xxe;",
         {},
         "TOP-SECRET"},
        {"elements nested as deep as fits", WithZero(deep), Outcome::Read},
        {"elements nested and never closed", WithZero(unclosed), Outcome::Rejected},
        {"a huge attribute", WithZero(ReadCardWith(std::string(16000, 'A'))), Outcome::Read},
        {"a kind padded with thousands of blanks",
         WithZero("<DoorRequest type=\"" + std::string(8000, ' ') + "ReadCard" +
                  std::string(8000, '\t') + "\"/>"),
         Outcome::Read},
        {"thousands of attributes before the kind", WithZero(manyAttributes), Outcome::Read},
        {"the attribute name in capitals", WithZero("<DoorRequest TYPE=\"ReadCard\"/>"),
         Outcome::Read},
        {"a kind in the wrong letter case", WithZero("<DoorRequest type=\"readcard\"/>"),
         Outcome::UnknownKind},
        {"no kind", WithZero("<DoorRequest/>"), Outcome::UnknownKind},
        {"an empty kind", WithZero("<DoorRequest type=\"\"/>"), Outcome::UnknownKind},
        {"an unknown kind", WithZero("<DoorRequest type=\"FormatCard\"/>"), Outcome::UnknownKind},
    };
    for (const HostileCase& c : cases) {
        const std::int64_t peak0 = ProcessMemoryKiB(server.DaemonPid(), "VmHWM");
        Run(c);
        EXPECT_LT(ProcessMemoryKiB(server.DaemonPid(), "VmHWM") - peak0, PeakGrowthLimitKiB)
            << c.Name;
    }
}

TEST_F(HostileInputTest, IssueFields) {
    std::vector<std::string> tenChildren = IssueValues();
    tenChildren.pop_back();
    std::string nestedEleventh = IssueXml(tenChildren);
    nestedEleventh.replace(nestedEleventh.find("</OutTime>"), 10, "<Copy>False</Copy></OutTime>");
    std::vector<std::string> shortForms = IssueValues();
    shortForms[5] = "张三";
    shortForms[6] = "2024-5-1";
    shortForms[7] = "14:00";

    const HostileCase cases[] = {
        {"no children", WithZero("<DoorRequest type=\"IssueCard\"/>"), Outcome::Rejected},
        {"positions 0 to 9 only", WithZero(IssueXml(tenChildren)), Outcome::Rejected},
        {"position 10 nested inside position 9", WithZero(nestedEleventh), Outcome::Rejected},
        {"a check-in month 13", WithZero(IssueWith(6, "2024-13-01")), Outcome::Rejected},
        {"a check-in on 30 February", WithZero(IssueWith(6, "2024-02-30")), Outcome::Rejected},
        {"a check-in hour 25", WithZero(IssueWith(7, "25:00:00")), Outcome::Rejected},
        {"a check-in minute 60", WithZero(IssueWith(7, "14:60:00")), Outcome::Rejected},
        {"an empty check-in date", WithZero(IssueWith(6, "")), Outcome::Rejected},
        {"a check-out date with slashes", WithZero(IssueWith(8, "2030/05/03")), Outcome::Rejected},
        {"a check-out time in words", WithZero(IssueWith(9, "noon")), Outcome::Rejected},
        {"one-digit month and day, no seconds, a Chinese name", WithZero(IssueXml(shortForms)),
         Outcome::Issued, "0", "张三"},
        // The card holds the room code as up to 8 digits: anything else is a
        // card for no room, refused before it lands in the records.
        {"a room code of nine characters",
         WithZero(IssueWith(4, "020800001")),
         Outcome::DeadCardRefused,
         {},
         {},
         "房间号不是卡片能保存的1到8位数字，不能发卡: 房间020800001\r\n"},
        {"a zero character inside the room code",
         WithZero(IssueWith(4, "02&#0;08")),
         Outcome::DeadCardRefused,
         {},
         {},
         "房间号不是卡片能保存的1到8位数字，不能发卡: 房间02#008\r\n",
         "房间(02)"},
        {"a line feed inside the room code",
         WithZero(IssueWith(4, "02&#xA;08")),
         Outcome::DeadCardRefused,
         {},
         {},
         "房间(02#1008)发卡失败\r\n"},
        {"markup as the room code", WithZero(IssueWith(4, "&lt;b&gt;")), Outcome::DeadCardRefused,
         {}, {}, "房间号不是卡片能保存的1到8位数字，不能发卡: 房间<b>\r\n"},
        {"letters as the room code", WithZero(IssueWith(4, "ZZ")), Outcome::DeadCardRefused},
        // The card's year has two digits: a check-out it cannot hold is
        // refused before anything is stored, rather than cut to 2099.
        {"a check-out in 1999",
         WithZero(IssueWith(8, "1999-12-31")),
         Outcome::DeadCardRefused,
         {},
         {},
         "退房时间早于2000-01-01，卡片不能保存，不能发卡: 退房1999-12-31 12:00:00\r\n"},
        {"a check-out on 9999-12-31, a key for ever",
         WithZero(IssueWith(8, "9999-12-31")),
         Outcome::DeadCardRefused,
         {},
         {},
         "退房时间晚于卡片能保存的最晚时间2099-12-31 23:59，不能发卡: 退房9999-12-31 "
         "12:00:00\r\n"},
        {"copy flag \" True \"", WithZero(IssueWith(10, " True ")), Outcome::Issued, "0"},
        {"copy flag 1.0", WithZero(IssueWith(10, "1.0")), Outcome::Issued, "1"},
        {"copy flag yes", WithZero(IssueWith(10, "yes")), Outcome::Issued, "0"},
        {"copy flag TRUE", WithZero(IssueWith(10, "TRUE")), Outcome::Issued, "1"},
        {"copy flag -1", WithZero(IssueWith(10, "-1")), Outcome::Issued, "1"},
        {"copy flag 0.0", WithZero(IssueWith(10, "0.0")), Outcome::Issued, "0"},
        {"copy flag empty", WithZero(IssueWith(10, "")), Outcome::Issued, "0"},
    };
    for (const HostileCase& c : cases)
        Run(c);

    // A room code no card holds, or a check-out no card holds, never
    // reached the encoder or the store.
    const auto refused = SqlRows(server.Database(), "select hex(RoomNo) from T_IssueCardRecord "
                                                    "where CardNo='0' order by rowid");
    EXPECT_TRUE(refused.empty());
    const auto written =
        SqlRows(server.Database(), "select CheckOutTime from T_IssueCardRecord where "
                                   "CheckOutTime like '9999%' or CheckOutTime like '1999%'");
    EXPECT_TRUE(written.empty());
}

TEST_F(HostileInputTest, ClientGoneBeforeItsReply) {
    // The request is served to its end (card written, record added, closing
    // line logged); only the reply has nowhere to go.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "connection reset" : "connection closed");
        const std::string room = reset ? "0211" : "0210";
        const auto records0 = Records();
        const std::string log0 = ReadFile(logPath);
        {
            LoopbackClient gone(server.Port());
            gone.Send(WithZero(IssueWith(4, room)));
            if (reset) {
                // Once the server has the request, so that the reset cannot
                // take the request itself away.
                Eventually([&] { return ReadFile(logPath).size() != log0.size(); });
                gone.Abort();
            }
        }
        const auto finished = [&] {
            return CountOf(ReadFile(logPath).substr(log0.size()), "完成一次操作\r\n");
        };
        Eventually([&] { return finished() != 0; });
        EXPECT_EQ(finished(), 1u);
        const std::string log = ReadFile(logPath).substr(log0.size());
        EXPECT_NE(log.find("房间(" + room + ")发卡成功\r\n"), std::string::npos) << log;

        const SimState sim = server.Encoder();
        const auto records1 = Records();
        ASSERT_EQ(records1.size(), records0.size() + 1);
        EXPECT_EQ(records1.back()[1], std::to_string(sim.CardNo()));
        EXPECT_EQ(records1.back()[2], "0002" + room);
        ExpectGoodRead(sim.CardNo());
    }
}

// Connections that send nothing, more than the server has descriptors or
// threads for: the PMS still gets in and is answered, and the log says once
// what happened.
TEST(IdleConnectionFlood, NeverLocksThePmsOut) {
    struct Case {
        const char* Name;
        std::vector<std::string> RunUnder;
        int Idle;
        std::string LogLine;
        bool AsNobody = false;
    };
    const std::string closing = "；关闭等待请求最久的连接以接受新连接";
    const Case cases[] = {
        // Connections up to the limit less 64 descriptors kept for the log,
        // the store and the encoder.
        {"1024 open files",
         {"/usr/bin/prlimit", "--nofile=1024:1024", "--"},
         1100,
         "同时连接数已达上限" + std::to_string(1024 - 64) + closing},
        // Only a user other than root is held to a thread limit.
        {"40 threads",
         {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
          "/usr/bin/prlimit", "--nproc=40", "--"},
         80,
         "启动连接线程失败: Resource temporarily unavailable" + closing,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        DaemonHome server({.RunUnder = c.RunUnder});
        // Only the limit closes connections here, not the request time-out.
        std::string ini = ReadFile(server.File("Option.ini"));
        ini.insert(ini.find("\r\n") + 2, "RequestTimeoutMs=600000\r\n");
        WriteFile(server.File("Option.ini"), ini);
        if (c.AsNobody) {
            // The home is the other user's too; the simulated encoder its own.
            std::filesystem::permissions(server.Home(), std::filesystem::perms::all);
            ASSERT_EQ(::chown(server.File("encoder.state").c_str(), 65534, 65534), 0);
        }
        server.Start();

        std::vector<std::unique_ptr<LoopbackClient>> idle;
        try {
            for (int i = 0; i < c.Idle; ++i) {
                idle.push_back(std::make_unique<LoopbackClient>(server.Port()));
                if (!idle.back()->Connected())
                    throw std::runtime_error("refused");
                // Paced like clients arriving: a flood overruns the listen
                // backlog, and a dropped handshake is retried only after a second.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "connection " << idle.size() + 1 << ": " << e.what();
        }
        const WireResult pms = Exchange(server.Port(), WithZero(IssueXml(IssueValues())));
        EXPECT_EQ(pms.Received, WithZero(IssueOkReply(server.Encoder().CardNo())));
        EXPECT_EQ(SqlCount(server.Database(), "T_IssueCardRecord"), 1);
        const auto held = std::count_if(
            idle.begin(), idle.end(), [](auto& connection) { return connection->QuietAndOpen(); });
        std::cout << c.Name << ": " << idle.size() << " idle connections made, " << held
                  << " held open beside the request answered, " << idle.size() - held
                  << " closed to make room\n";
        EXPECT_EQ(idle.size(), std::size_t(c.Idle));
        EXPECT_GT(held, 0);
        EXPECT_LT(held, c.Idle);
        // Those closed went first: the longest idle.
        const auto firstHeld = std::find_if(
            idle.begin(), idle.end(), [](auto& connection) { return connection->QuietAndOpen(); });
        EXPECT_TRUE(std::all_of(firstHeld, idle.end(),
                                [](auto& connection) { return connection->QuietAndOpen(); }));
        EXPECT_EQ(CountOf(server.LogText(), c.LogLine), 1u) << server.LogText().substr(0, 2000);

        EXPECT_EQ(server.Stop(), 0) << server.DaemonErr();
        EXPECT_EQ(server.DaemonErr(), "");
    }
}

} // namespace
} // namespace keyvane::test
