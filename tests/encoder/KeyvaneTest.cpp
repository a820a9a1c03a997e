/*
 * Exercises TKeyvane, the card device over the encoder library, against the simulator, whose state
 * file each test reads and edits through SimulatedEncoder, and against a stub library whose call
 * counters it reads by dlsym. Writing, reading, guest-card reads, erasing, opening, closing and
 * beeping are covered, and CardText's parsing is checked on its own. Most tests check four things
 * together: the return value, an out-parameter that stays at 77 on failure, the exact log lines
 * since the last look (NewLog), and the simulator's beep and call counts. The card positions the
 * tests rely on are: 0-8 serial, 8-14 header, 14-18 customer number (Bianhao), 22-26 hotel, 26-36
 * check-out as YYMMDDhhmm, 36-38 deadbolt flag, 38-54 room as hexadecimal.
 */
#include "EncoderTestSupport.h"

#include "common/TextConvert.h"
#include "device/CardText.h"
#include "device/GuestCardWrite.h"
#include "device/Keyvane.h"
#include "log/LogFile.h"
#include "settings/Option.h"
#include "support/ChildProcess.h"

#include <cstdlib>
#include <dlfcn.h>
#include <optional>
#include <stdexcept>
#include <thread>

namespace keyvane::test {
namespace {

using Lines = std::vector<std::string>;

// On the card this becomes the twelve-digit issue stamp "240305140709", as YYMMDDhhmmss.
const TDateTime IssueTime = EncodeDateTime({2024, 3, 5, 14, 7, 9, 0});
// The check-out date and time come from two values; each brings only its half.
const TDateTime CheckOutDate = EncodeDateTime({2024, 3, 7, 23, 30, 0, 0});
// Together these give the card's check-out "2403071200": the date comes from CheckOutDate
// (2024-03-07) and the hour and minute from CheckOutTime (12:00). The 23:30, the 29 February and
// the 45 seconds are all dropped.
const TDateTime CheckOutTime = EncodeDateTime({2024, 2, 29, 12, 0, 45, 0});

// Serial 0A1B2C3D (card number 45763), customer 0001.
const std::string CardData = "00112233445566778899AABBCCDDEEFF001122";
// The card is 8 + 6 + 4 + 38 = 56 characters: serial, header, customer number and data block, the
// layout that Stars(42) masks from position 14.
const std::string ReadableCard = "0A1B2C3D"
                                 "123456"
                                 "0001" +
                                 CardData;

// Four hexadecimal digits from position 3 of the serial: "0A1B2C3D" gives "B2C3", which is 45763.
std::int64_t CardNumberOf(const std::string& card) {
    return std::strtol(card.substr(3, 4).c_str(), nullptr, 16);
}

// The members are built before SetUp runs, so the clock, options and log exist first. The device
// is made only after the base SetUp has loaded encoder_, because TKeyvane takes *encoder_.
class KeyvaneTest : public SimulatedEncoder {
  protected:
    void SetUp() override {
        SimulatedEncoder::SetUp();
        device_ = std::make_unique<TKeyvane>(*encoder_, option_, log_, clock_);
    }

    bool Issue(std::int64_t& cardNo, const std::string& room = "01002003") {
        return device_->WriteCard("R1", "B", "F", room, "Guest", IssueTime, IssueTime, CheckOutDate,
                                  CheckOutTime, false, cardNo);
    }

    // Lines logged since the last call.
    Lines NewLog() {
        // seen_ counts the entries already handed out, so this only works while the log file grows
        // and is never rotated or rewritten.
        Lines all = LogEntries(log_.FileName);
        Lines fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    // Puts an arbitrary text card on the encoder, which is how the tests present foreign, damaged
    // or hand-made cards.
    void PutCard(const std::string& text) {
        Change([&](sim::State& s) {
            s.Card = sim::CardKind::Text;
            s.CardText = text;
        });
    }

    FixedClock clock_{IssueTime};
    TOption option_{dir_.File("Option.ini")};
    TLogFile log_{dir_.File("test.LOG"), clock_};
    std::unique_ptr<TKeyvane> device_;
    std::size_t seen_ = 0;
};

// HotelID 0x12 and Bianhao 0x34 must appear as "0012" and "0034" in the written text, which
// GuestCardText builds for comparison.
TEST_F(KeyvaneTest, VerifiedIssue) {
    option_.HotelID = 0x12;
    option_.Bianhao = 0x34;
    std::int64_t cardNo = 0;
    ASSERT_TRUE(Issue(cardNo));

    const std::string card = State().CardText;
    // Issue time 240305140709, check-out 2403071200, no deadbolt, the room as given, 2.
    EXPECT_EQ(card,
              sim::GuestCardText(0x12, 0x34, "240305140709", false, "2403071200", "01002003", 2));
    // Position 26 onward holds the check-out, combined from the two values as described at
    // CheckOutTime.
    EXPECT_EQ(card.substr(26, 10), "2403071200");
    // The reported card number must be the one derived from the written serial, not a counter kept
    // by the device.
    EXPECT_EQ(cardNo, CardNumberOf(card));
    // A successful issue beeps exactly once.
    EXPECT_EQ(State().Beeps, 1);

    // The card's customer number and data stay out of the log; the serial,
    // the room and the check-out are there.
    const std::string masked = card.substr(0, 14) + std::string(42, '*');
    // These are the exact successive lines, in order. The data block alone shows as 38 stars, and
    // the serial appears unmasked after the label.
    EXPECT_EQ(NewLog(),
              (Lines{"写卡：s=" + masked, "写卡，卡片流水号=卡片流水号：" + card.substr(0, 8),
                     "cardHexStr=" + std::string(38, '*'), "发卡 cardHexStr=" + masked,
                     "发卡：房间号=01002003，退房时间=2024-03-07 12:00",
                     "发卡成功,卡号为:" + std::to_string(cardNo)}));
}

// Both issues run on the same fixture and rewrite the same card, so the flag at 36-38 must follow
// the option changed between them, not the first issue.
TEST_F(KeyvaneTest, DeadboltFlagFollowsLLock) {
    for (const bool lock : {false, true}) {
        option_.LLock = lock;
        std::int64_t cardNo = 0;
        ASSERT_TRUE(Issue(cardNo));
        EXPECT_EQ(State().CardText.substr(36, 2), lock ? "01" : "00");
    }
}

// The options are read anew for every card. Bianhao goes to position 14 and HotelID to 22, each as
// four hexadecimal digits, so 0x88 becomes "0088".
TEST_F(KeyvaneTest, SettingsChangeAppliesAtTheNextCard) {
    option_.HotelID = 1;
    option_.Bianhao = 2;
    std::int64_t cardNo = 0;
    ASSERT_TRUE(Issue(cardNo));
    EXPECT_EQ(State().CardText.substr(14, 4), "0002");
    EXPECT_EQ(State().CardText.substr(22, 4), "0001");

    option_.HotelID = 0x77;
    option_.Bianhao = 0x88;
    ASSERT_TRUE(Issue(cardNo));
    EXPECT_EQ(State().CardText.substr(14, 4), "0088");
    EXPECT_EQ(State().CardText.substr(22, 4), "0077");
}

// FailNextWrite leaves the earlier text on the card, so the read-back after the write differs.
// Then there is no beep, the card is unchanged and cardNo keeps 77.
TEST_F(KeyvaneTest, ReadBackThatDiffersFailsWithoutBeep) {
    const std::string earlier = "0A1B2C3D"
                                "552101"
                                "0000" +
                                CardData;
    PutCard(earlier);
    Change([](sim::State& s) { s.FailNextWrite = true; });
    std::int64_t cardNo = 77;
    EXPECT_FALSE(Issue(cardNo));
    EXPECT_EQ(cardNo, 77);
    EXPECT_EQ(NewLog(), (Lines{"发卡失败！", "发卡失败"}));
    EXPECT_EQ(State().Beeps, 0);
    EXPECT_EQ(State().CardText, earlier);
}

// One setup of the simulator under which an issue must be refused as not a valid card.
struct NotAGuestCard {
    const char* Name;
    std::function<void(sim::State&)> Setup;
};

void PrintTo(const NotAGuestCard& c, std::ostream* os) {
    *os << c.Name;
}

class KeyvaneIssueRefused : public KeyvaneTest,
                            public ::testing::WithParamInterface<NotAGuestCard> {};

// Every case must end with the same two lines and no beep. This differs from ReadBackThatDiffers,
// which logs its own first line.
TEST_P(KeyvaneIssueRefused, WhenTheHeaderIsNotAGuestCard) {
    Change(GetParam().Setup);
    std::int64_t cardNo = 77;
    EXPECT_FALSE(Issue(cardNo));
    EXPECT_EQ(cardNo, 77);
    EXPECT_EQ(NewLog(), (Lines{"此卡不是有效卡！", "发卡失败"}));
    EXPECT_EQ(State().Beeps, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, KeyvaneIssueRefused,
    ::testing::Values(NotAGuestCard{"OtherHeader",
                                    [](sim::State& s) {
                                        // Written cards are not rewritten while writes fail.
                                        s.Card = sim::CardKind::Text;
                                        s.CardText = "0A1B2C3D"
                                                     "552102"
                                                     "0001" +
                                                     CardData;
                                        s.FailNextWrite = true;
                                    }},
                      NotAGuestCard{"BlankCardLeftBlank",
                                    [](sim::State& s) {
                                        // Blank is the default card a normal issue writes on. With
                                        // the write failing, it stays blank and is refused with
                                        // the not-a-valid-card lines.
                                        s.Card = sim::CardKind::Blank;
                                        s.FailNextWrite = true;
                                    }},
                      NotAGuestCard{"NoCard", [](sim::State& s) { s.Card = sim::CardKind::None; }},
                      NotAGuestCard{"Detached", [](sim::State& s) { s.Attached = false; }}),
    [](const auto& p) { return std::string(p.param.Name); });

// A room longer than eight characters is refused before any library call: Calls stays 0 and the
// card stays blank.
TEST_F(KeyvaneTest, RoomNoLongerThanEightIsRefusedUntouched) {
    std::int64_t cardNo = 77;
    EXPECT_FALSE(Issue(cardNo, "123456789"));
    EXPECT_EQ(cardNo, 77);
    EXPECT_EQ(NewLog(), (Lines{"房间号超过8个字符，不能发卡: 123456789", "发卡失败"}));
    EXPECT_EQ(State().Calls, 0);
    EXPECT_EQ(State().Card, sim::CardKind::Blank);
}

// The write that both programs make never cuts a room code to the eight
// bytes the card holds: that card would open another room.
TEST_F(KeyvaneTest, GuestCardWriteCutsNoRoomCode) {
    // This calls the shared write directly, past TKeyvane's own checks. A nine-character room must
    // throw length_error before the library is called.
    EXPECT_THROW(WriteGuestCard(*encoder_, {.IssuedAt = IssueTime,
                                            .CheckOut = {2024, 3, 7, 12, 0, 0, 0},
                                            .Room = "010020039"}),
                 std::length_error);
    EXPECT_EQ(State().Calls, 0);
    EXPECT_EQ(State().Card, sim::CardKind::Blank);
}

// Shown is the logged form: each control character is replaced by '#' and its decimal code point,
// so tab is "#9", DEL is "#127" and U+0085 is "#133". The NUL case needs the length constructor,
// or the string would end at it.
TEST_F(KeyvaneTest, RoomNoWithAControlCharacterIsRefusedUntouched) {
    const struct {
        std::string Room, Shown;
    } cases[] = {
        {std::string("02\0"
                     "08",
                     5),
         "02#008"},
        {"01\t02", "01#902"},
        {"0102\x7F", "0102#127"},
        {"01\xC2\x85"
         "02",
         "01#13302"}, // a C1 control, as UTF-8
    };
    // All four cases run on one fixture, so the single Calls check after the loop proves that none
    // of them reached the library.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Shown);
        std::int64_t cardNo = 77;
        EXPECT_FALSE(Issue(cardNo, c.Room));
        EXPECT_EQ(cardNo, 77);
        EXPECT_EQ(NewLog(), (Lines{"房间号含有控制字符，不能发卡: " + c.Shown, "发卡失败"}));
    }
    EXPECT_EQ(State().Calls, 0);
    EXPECT_EQ(State().Card, sim::CardKind::Blank);
}

// The card's check-out has a two-digit year: what it cannot hold is refused,
// never wrapped into another century nor held at 2099 (a key for ever).
TEST_F(KeyvaneTest, CheckOutOutsideTheCardsCenturyIsRefused) {
    // Only years 2000 to 2099 fit the two-digit year. Refused cases log their reason and then the
    // failure line, two lines in all, and written ones put the exact ten digits at position 26.
    const struct {
        DateTimeParts Date, Time;
        bool Written;
        std::string CardCheckOut; // positions 27-36 of the card
        Lines Log;                // before the issue's own lines
    } cases[] = {
        {{1999, 12, 31},
         {1999, 12, 31, 23, 59},
         false,
         "",
         {"退房时间早于2000-01-01，卡片不能保存，不能发卡: 1999-12-31 23:59"}},
        {{1, 1, 1},
         {1, 1, 1, 12, 0},
         false,
         "",
         {"退房时间早于2000-01-01，卡片不能保存，不能发卡: 0001-01-01 12:00"}},
        {{2000, 1, 1}, {2000, 1, 1, 0, 0}, true, "0001010000", {}},
        {{2099, 12, 31}, {2099, 12, 31, 23, 59}, true, "9912312359", {}},
        {{2100, 1, 1},
         {2100, 1, 1, 0, 0},
         false,
         "",
         {"退房时间晚于卡片能保存的最晚时间2099-12-31 23:59，不能发卡: 2100-01-01 00:00"}},
        {{9999, 12, 31},
         {9999, 12, 31, 12, 0},
         false,
         "",
         {"退房时间晚于卡片能保存的最晚时间2099-12-31 23:59，不能发卡: 9999-12-31 12:00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.CardCheckOut);
        // Each case starts on a blank card with Calls reset, so a refusal's Calls of 0 speaks for
        // that case alone.
        Change([](sim::State& s) {
            s.Card = sim::CardKind::Blank;
            s.Calls = 0;
        });
        std::int64_t cardNo = 0;
        const bool ok =
            device_->WriteCard("R1", "B", "F", "01002003", "Guest", IssueTime, IssueTime,
                               EncodeDateTime(c.Date), EncodeDateTime(c.Time), false, cardNo);
        EXPECT_EQ(ok, c.Written);
        const Lines log = NewLog();
        // This guards the slice below, which reads c.Log.size() entries from the front of log.
        ASSERT_GE(log.size(), c.Log.size());
        EXPECT_EQ(Lines(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(c.Log.size())),
                  c.Log);
        if (c.Written) {
            EXPECT_EQ(State().CardText.substr(26, 10), c.CardCheckOut);
        } else {
            EXPECT_EQ(log.size(), 2u);
            EXPECT_EQ(log.back(), "发卡失败");
            EXPECT_EQ(State().Calls, 0); // the library was not called
            EXPECT_EQ(State().Card, sim::CardKind::Blank);
        }
    }
}

// Result and CardNo are what ReadCard must return and leave in its out-parameter. Log and Beeps
// are the exact new lines and the beep count afterwards.
struct ReadCase {
    const char* Name;
    std::function<void(sim::State&)> Setup;
    bool Result;
    std::int64_t CardNo;
    Lines Log;
    int Beeps;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.Name;
}

class KeyvaneRead : public KeyvaneTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(KeyvaneRead, ReadsTheCard) {
    Change(GetParam().Setup);
    // 77 is a marker: a failed read must not touch the out-parameter.
    std::int64_t cardNo = 77;
    EXPECT_EQ(device_->ReadCard(cardNo), GetParam().Result);
    EXPECT_EQ(cardNo, GetParam().CardNo);
    EXPECT_EQ(NewLog(), GetParam().Log);
    EXPECT_EQ(State().Beeps, GetParam().Beeps);
}

std::string Stars(std::size_t n) {
    return std::string(n, '*');
}

// A missing card fails inside the library and logs two lines. A blank card is read but refused,
// with its first 14 characters shown. A readable text card gives 45763 from its serial, logs its
// fields separated by "#13", and beeps once.
INSTANTIATE_TEST_SUITE_P(
    Cards, KeyvaneRead,
    ::testing::Values(
        ReadCase{"NoCard",
                 [](sim::State& s) { s.Card = sim::CardKind::None; },
                 false,
                 77,
                 {"发卡器读卡失败！", "读卡失败"},
                 0},
        ReadCase{"BlankCard",
                 [](sim::State& s) { s.Card = sim::CardKind::Blank; },
                 false,
                 77,
                 {"发卡器读卡成功！", "读卡：s=" + sim::BlankCardText().substr(0, 14) + Stars(42),
                  "读卡失败！", "读卡失败"},
                 0},
        ReadCase{"AnyHeaderButNoCard",
                 [](sim::State& s) {
                     s.Card = sim::CardKind::Text;
                     s.CardText = ReadableCard;
                 },
                 true,
                 45763,
                 {"发卡器读卡成功！", "读卡：s=" + ReadableCard.substr(0, 14) + Stars(42),
                  "卡片信息:卡片流水号：0A1B2C3D#13数据头: 123456#13客人编号：***1#13卡片数据：" +
                      Stars(36),
                  "cardHexStr=" + Stars(38), "读卡成功,卡号为:45763"},
                 1}),
    [](const auto& p) { return std::string(p.param.Name); });

// The number read back must be the issued one. That gives two beeps: one for the issue and one for
// the read.
TEST_F(KeyvaneTest, ReadGivesTheNumberOfTheCardWritten) {
    std::int64_t written = 0, read = 0;
    ASSERT_TRUE(Issue(written));
    EXPECT_TRUE(device_->ReadCard(read));
    EXPECT_EQ(read, written);
    EXPECT_EQ(State().Beeps, 2);
}

// Texts that are not a card's: a failed read with lines that say so, never a
// read success logged first or an error escaping the device.
struct NotACard {
    const char* Name;
    std::function<void(sim::State&)> Setup;
    Lines Log;
};

void PrintTo(const NotACard& c, std::ostream* os) {
    *os << c.Name;
}

class KeyvaneReadNotACard : public KeyvaneTest, public ::testing::WithParamInterface<NotACard> {};

// Each bad text fails with only its own lines, never logging a read success first, and with no
// beep and cardNo left at 77.
TEST_P(KeyvaneReadNotACard, FailsWithItsOwnLines) {
    Change(GetParam().Setup);
    std::int64_t cardNo = 77;
    EXPECT_FALSE(device_->ReadCard(cardNo));
    EXPECT_EQ(cardNo, 77);
    EXPECT_EQ(NewLog(), GetParam().Log);
    EXPECT_EQ(State().Beeps, 0);
}

// A 'G' in the customer field, which must be hexadecimal.
const std::string BadCustomer = "0A1B2C3D"
                                "552101"
                                "00G1" +
                                CardData;
// An 'X' inside the serial, which also breaks the card number taken from it.
const std::string BadNumber = "0A1BX23D"
                              "552101"
                              "0001" +
                              CardData;
// A space inside the six-character header.
const std::string BadHeader = "0A1B2C3D"
                              "55 101"
                              "0001" +
                              CardData;

// Each of the three damaged texts gets the same "not hexadecimal" line with the usual 14-character
// prefix and 42 stars. A detached encoder instead leaves the buffer zeroed and gets its own line.
INSTANTIATE_TEST_SUITE_P(
    Texts, KeyvaneReadNotACard,
    ::testing::Values(
        NotACard{"CustomerNumber",
                 [](sim::State& s) {
                     s.Card = sim::CardKind::Text;
                     s.CardText = BadCustomer;
                 },
                 {"卡片数据无法识别（卡片流水号、数据头或客人编号不是十六进制数）：s=" +
                      BadCustomer.substr(0, 14) + Stars(42),
                  "读卡失败"}},
        NotACard{"CardNumber",
                 [](sim::State& s) {
                     s.Card = sim::CardKind::Text;
                     s.CardText = BadNumber;
                 },
                 {"卡片数据无法识别（卡片流水号、数据头或客人编号不是十六进制数）：s=" +
                      BadNumber.substr(0, 14) + Stars(42),
                  "读卡失败"}},
        NotACard{"Header",
                 [](sim::State& s) {
                     s.Card = sim::CardKind::Text;
                     s.CardText = BadHeader;
                 },
                 {"卡片数据无法识别（卡片流水号、数据头或客人编号不是十六进制数）：s=" +
                      BadHeader.substr(0, 14) + Stars(42),
                  "读卡失败"}},
        // A detached encoder leaves the zeroed buffer: nothing came back.
        NotACard{"Detached",
                 [](sim::State& s) { s.Attached = false; },
                 {"发卡器没有返回卡片数据，请检查发卡器是否连接！", "读卡失败"}}),
    [](const auto& p) { return std::string(p.param.Name); });

// LLock is set so the deadbolt read back must be true, and the room contains a space to show it is
// kept as written.
TEST_F(KeyvaneTest, ReadGuestCardGivesWhatTheCardHoldsOnTheReadPath) {
    option_.LLock = true;
    std::int64_t written = 0;
    ASSERT_TRUE(Issue(written, "0102 03"));
    // This discards the issue's lines, so readLog holds only what ReadCard logged.
    NewLog();

    std::int64_t read = 0;
    ASSERT_TRUE(device_->ReadCard(read));
    const Lines readLog = NewLog();

    std::int64_t cardNo = 0;
    GuestCard card;
    ASSERT_TRUE(device_->ReadGuestCard(cardNo, card));
    EXPECT_EQ(cardNo, written);
    EXPECT_EQ(card.RoomNo, "0102 03");
    // The seconds of CheckOutTime do not survive: the card holds minutes only.
    EXPECT_EQ(card.CheckOut, EncodeDateTime({2024, 3, 7, 12, 0, 0, 0}));
    EXPECT_TRUE(card.Deadbolt);
    // The same library calls and the same lines as ReadCard, beep included.
    EXPECT_EQ(NewLog(), readLog);
    // There are three beeps: one each for the issue, ReadCard and ReadGuestCard.
    EXPECT_EQ(State().Beeps, 3);
}

TEST_F(KeyvaneTest, ReadGuestCardRefusesACardThatHoldsNoStay) {
    const std::string guest =
        sim::GuestCardText(1, 1, "240305140709", false, "2403071200", "01002003", 2);
    std::string noRoom = guest;
    // Zeroes the 16-character room field at 38, so the card holds no room.
    noRoom.replace(38, 16, std::string(16, '0'));
    const struct {
        const char* Name;
        std::string Card;
    } cases[] = {
        {"another header", ReadableCard},
        {"no room", noRoom},
        {"check-out month 13", guest.substr(0, 28) + "13" + guest.substr(30)},
        {"deadbolt neither 00 nor 01", guest.substr(0, 36) + "02" + guest.substr(38)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        PutCard(c.Card);
        std::int64_t read = 0;
        // ReadCard accepts every case, so each text is a readable card. Only ReadGuestCard must
        // refuse it, and its expected lines are ReadCard's with the last one replaced and the
        // failure line added.
        ASSERT_TRUE(device_->ReadCard(read));
        Lines expected = NewLog();
        ASSERT_EQ(expected.back(), "读卡成功,卡号为:" + std::to_string(read));
        expected.back() = "此卡不是客人卡，读不出房间号、退房时间和反锁标志！";
        expected.push_back("读卡失败");
        // The beep count is taken now, so the refusal below is shown to add no beep.
        const std::int64_t beeps = State().Beeps;

        std::int64_t cardNo = 77;
        // The card is prefilled so the test can show that a refusal leaves it as it was.
        GuestCard card{"kept", 1.5, true};
        EXPECT_FALSE(device_->ReadGuestCard(cardNo, card));
        EXPECT_EQ(cardNo, 77);
        EXPECT_EQ(card.RoomNo, "kept");
        EXPECT_EQ(NewLog(), expected);
        EXPECT_EQ(State().Beeps, beeps);
    }
}

// Erasing rewrites the card for its own room with a check-out long past.
TEST_F(KeyvaneTest, EraseLeavesTheRoomsCardExpired) {
    // The clock moves to 2024-03-06 09:30:15 before erasing, so the new issue stamp is
    // "240306093015". The check-out becomes "0001010000" and the deadbolt becomes false, even with
    // LLock on. The hotel, customer number and room stay as issued, and the serial changes.
    option_.HotelID = 0x12;
    option_.Bianhao = 0x34;
    option_.LLock = true;
    std::int64_t issued = 0;
    ASSERT_TRUE(Issue(issued, "01002003"));
    const std::string before = State().CardText;
    NewLog();

    clock_.Set(EncodeDateTime({2024, 3, 6, 9, 30, 15, 0}));
    ASSERT_TRUE(device_->EraseCard());
    const std::string after = State().CardText;
    EXPECT_EQ(after,
              sim::GuestCardText(0x12, 0x34, "240306093015", false, "0001010000", "01002003", 2));
    // There are two beeps: one for the issue and one for the erase.
    EXPECT_EQ(State().Beeps, 2);
    EXPECT_EQ(NewLog(), (Lines{"注销卡：卡片流水号=" + before.substr(0, 8) +
                                   "，房间号=01002003，原退房时间=2024-03-07 "
                                   "12:00，改写退房时间为2000-01-01 00:00",
                               "注销卡：房间号=01002003的卡已改写为已过期，新卡片流水号=" +
                                   after.substr(0, 8)}));

    // What the card now says, through the FIAS link's read.
    std::int64_t cardNo = 0;
    GuestCard card;
    ASSERT_TRUE(device_->ReadGuestCard(cardNo, card));
    EXPECT_EQ(card.RoomNo, "01002003");
    EXPECT_EQ(card.CheckOut, EncodeDateTime(EarliestCheckOut));
    EXPECT_FALSE(card.Deadbolt);
}

struct EraseCase {
    const char* Name;
    std::function<void(sim::State&)> Setup;
    bool Result;
    Lines Log;
};

void PrintTo(const EraseCase& c, std::ostream* os) {
    *os << c.Name;
}

class KeyvaneErase : public KeyvaneTest, public ::testing::WithParamInterface<EraseCase> {};

// In every case the card text and kind stay as they were and nothing beeps. Only a blank card and
// an already erased one return true.
TEST_P(KeyvaneErase, WritesNothingWhereThereIsNothingToCancel) {
    Change(GetParam().Setup);
    const sim::State before = State();
    EXPECT_EQ(device_->EraseCard(), GetParam().Result);
    EXPECT_EQ(NewLog(), GetParam().Log);
    const sim::State after = State();
    EXPECT_EQ(after.Card, before.Card);
    EXPECT_EQ(after.CardText, before.CardText);
    EXPECT_EQ(after.Beeps, 0);
}

// A guest card with the deadbolt set, used as the base for erase cases that damage its room field.
const std::string GuestCardToErase =
    sim::GuestCardText(1, 1, "240305140709", true, "2403071200", "01002003", 2);

// Replaces the 16-character room field at positions 38-54 and keeps the rest of the card.
std::string WithRoomField(const std::string& card, const std::string& field) {
    return card.substr(0, 38) + field + card.substr(54);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, KeyvaneErase,
    ::testing::Values(
        EraseCase{"BlankCard",
                  [](sim::State& s) { s.Card = sim::CardKind::Blank; },
                  true,
                  {"注销卡：卡片为空，无需注销"}},
        EraseCase{"AlreadyErased",
                  [](sim::State& s) {
                      s.Card = sim::CardKind::Text;
                      s.CardText = sim::GuestCardText(1, 1, "240305140709", false, "0001010000",
                                                      "01002003", 2);
                  },
                  true,
                  {"注销卡：房间号=01002003的卡已经注销过（退房时间2000-01-01 00:00），无需再写"}},
        EraseCase{"NoCard",
                  [](sim::State& s) { s.Card = sim::CardKind::None; },
                  false,
                  {"注销卡：发卡器上没有卡！"}},
        EraseCase{"Detached",
                  [](sim::State& s) { s.Attached = false; },
                  false,
                  {"注销卡：发卡器没有返回卡片数据，请检查发卡器是否连接！"}},
        EraseCase{
            "NotAGuestCard",
            [](sim::State& s) {
                s.Card = sim::CardKind::Text;
                s.CardText = ReadableCard;
            },
            false,
            {"注销卡：此卡不是客人卡，不能注销：s=" + ReadableCard.substr(0, 14) + Stars(42)}},
        EraseCase{"NoRoomOnTheCard",
                  [](sim::State& s) {
                      s.Card = sim::CardKind::Text;
                      s.CardText = WithRoomField(GuestCardToErase, std::string(16, '0'));
                  },
                  false,
                  {"注销卡：读不出卡上的房间号，不能注销：cardHexStr=" + Stars(38)}},
        EraseCase{"RoomNotHexadecimal",
                  [](sim::State& s) {
                      s.Card = sim::CardKind::Text;
                      s.CardText = WithRoomField(GuestCardToErase, "303130303230303X");
                  },
                  false,
                  {"注销卡：读不出卡上的房间号，不能注销：cardHexStr=" + Stars(38)}},
        EraseCase{"ReadBackDiffers",
                  [](sim::State& s) {
                      s.Card = sim::CardKind::Text;
                      s.CardText = GuestCardToErase;
                      s.FailNextWrite = true;
                  },
                  false,
                  {"注销卡：卡片流水号=" + GuestCardToErase.substr(0, 8) +
                       "，房间号=01002003，原退房时间=2024-03-07 12:00，改写退房时间为2000-01-01 "
                       "00:00",
                   "注销卡：写卡后读回的数据与写入的不一致，注销失败！cardHexStr=" + Stars(38)}}),
    [](const auto& p) { return std::string(p.param.Name); });

// The room is read from hexadecimal in either case. Zero bytes may only trail it; a byte after a
// zero, a control byte or no byte at all gives no room. The "earliest" case replaces twelve
// characters, check-out and deadbolt together, so "00" there means no deadbolt. An impossible date
// or non-digits give no check-out. A text cut to 30 characters gives none of the three, and
// Guest() has a value only when all three do.
TEST(CardText, GuestCardFields) {
    const std::string guest =
        sim::GuestCardText(1, 1, "240305140709", true, "2403071200", "01002003", 2);
    const auto withRoom = [&](const std::string& field) { return WithRoomField(guest, field); };
    const struct {
        const char* Name;
        std::string Text;
        std::optional<std::string> Room;
        std::optional<TDateTime> CheckOut;
        std::optional<bool> Deadbolt;
    } cases[] = {
        {"as written", guest, "01002003", EncodeDateTime({2024, 3, 7, 12, 0, 0, 0}), true},
        {"short room", withRoom("3031000000000000"), "01",
         EncodeDateTime({2024, 3, 7, 12, 0, 0, 0}), true},
        {"lower-case hexadecimal", withRoom("3a3b000000000000"), ":;",
         EncodeDateTime({2024, 3, 7, 12, 0, 0, 0}), true},
        {"no room", withRoom(std::string(16, '0')), std::nullopt,
         EncodeDateTime({2024, 3, 7, 12, 0, 0, 0}), true},
        {"a byte after the room's end", withRoom("3000310000000000"), std::nullopt,
         EncodeDateTime({2024, 3, 7, 12, 0, 0, 0}), true},
        {"a control byte", withRoom("3009310000000000"), std::nullopt,
         EncodeDateTime({2024, 3, 7, 12, 0, 0, 0}), true},
        {"earliest check-out, no deadbolt", guest.substr(0, 26) + "000101000000" + guest.substr(38),
         "01002003", EncodeDateTime(EarliestCheckOut), false},
        {"latest check-out", guest.substr(0, 26) + "9912312359" + guest.substr(36), "01002003",
         EncodeDateTime(LatestCheckOut), true},
        {"29 February of a year without it", guest.substr(0, 26) + "2302291200" + guest.substr(36),
         "01002003", std::nullopt, true},
        {"minute 60", guest.substr(0, 26) + "2403071260" + guest.substr(36), "01002003",
         std::nullopt, true},
        {"check-out not digits", guest.substr(0, 26) + "24030712FF" + guest.substr(36), "01002003",
         std::nullopt, true},
        {"cut short", guest.substr(0, 30), std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const CardText card(c.Text);
        EXPECT_EQ(card.Room(), c.Room);
        EXPECT_EQ(card.CheckOut(), c.CheckOut);
        EXPECT_EQ(card.Deadbolt(), c.Deadbolt);
        EXPECT_EQ(card.Guest().has_value(), c.Room && c.CheckOut && c.Deadbolt);
    }
}

// Thirty-one NULs count as Empty, the zeroed buffer of a detached encoder. The simulator's no-card
// and blank texts are readable but flagged as such, and a non-hexadecimal serial or customer
// number makes a text unreadable.
TEST(CardText, WhatKindOfTextItIs) {
    const struct {
        const char* Name;
        std::string Text;
        bool Empty, NoCard, Blank, Readable;
    } cases[] = {
        {"nothing came back", std::string(61, '\0'), true, false, false, false},
        {"no card", sim::NoCardText(), false, true, false, true},
        {"blank card", sim::BlankCardText(), false, false, true, true},
        {"guest card", GuestCardToErase, false, false, false, true},
        {"serial not hexadecimal", BadNumber, false, false, false, false},
        {"customer not hexadecimal", BadCustomer, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const CardText card(c.Text);
        EXPECT_EQ(card.Empty(), c.Empty);
        EXPECT_EQ(card.NoCard(), c.NoCard);
        EXPECT_EQ(card.Blank(), c.Blank);
        EXPECT_EQ(card.Readable(), c.Readable);
    }
    // 45763 comes from "B2C3" in the serial. BadNumber's 'X' falls inside those four digits, so it
    // has no number.
    EXPECT_EQ(CardText(ReadableCard).CardNo(), 45763);
    EXPECT_EQ(CardText(BadNumber).CardNo(), std::nullopt);
    // The year 2000 is written as "00", so EarliestCheckOut is "0001010000".
    EXPECT_EQ(CheckOutText(EarliestCheckOut), "0001010000");
    EXPECT_EQ(CheckOutText({2024, 3, 7, 9, 5, 0, 0}), "2403070905");
}

TEST_F(KeyvaneTest, OpenWithAndWithoutEncoder) {
    Change([](sim::State& s) {
        s.HotelId = 0x1234;
        s.CustomerNo = 0xABCD;
    });
    EXPECT_TRUE(device_->Open());
    // The hotel and customer numbers are logged only by their last decimal digit: 0x1234 is 4660,
    // giving "***0", and 0xABCD is 43981, giving "***1". Opening beeps once.
    EXPECT_EQ(NewLog(), (Lines{"连接USB发卡器成功", "CardNo=0", "HotelID=***0", "Bianhao=***1",
                               "发卡器打开成功"}));
    EXPECT_EQ(State().Beeps, 1);

    Change([](sim::State& s) {
        // Resets the simulator to its defaults before detaching, so the call count below is 1 for
        // this Open alone.
        s = sim::State{};
        s.Attached = false;
    });
    EXPECT_FALSE(device_->Open());
    EXPECT_EQ(NewLog(), (Lines{"连接发卡器失败", "发卡器打开失败"}));
    EXPECT_EQ(State().Calls, 1);
    EXPECT_EQ(State().Beeps, 0);
}

// With a card's data block, or the hotel identifier and the customer
// number, any encoder of the maker writes cards that this hotel's locks
// open: the log, which clerks, auditors and support staff read, keeps what
// they need of every card (serial, card number, room, check-out) and none
// of that. It is text, which grep reads as text.
TEST_F(KeyvaneTest, LogKeepsWhatTheDeskNeedsAndNoCardSecret) {
    // The values are set both in the simulator and in the options, so the same numbers are what
    // might leak through either path.
    const int hotel = 0x7B4D, customer = 0x6E2F; // 31565 and 28207
    Change([&](sim::State& s) {
        s.HotelId = hotel;
        s.CustomerNo = customer;
    });
    option_.HotelID = hotel;
    option_.Bianhao = customer;
    ASSERT_TRUE(device_->Open());
    std::int64_t issued = 0, read = 0;
    ASSERT_TRUE(Issue(issued, "01002003"));
    const std::string card = State().CardText;
    ASSERT_TRUE(device_->ReadCard(read));
    // The lines that tell of a card that could not be used print it too.
    const std::string notACard = card.substr(0, 8) + "552102" + card.substr(14);
    PutCard(notACard);
    EXPECT_FALSE(device_->EraseCard());
    // A 'G' in the customer field makes the read fail on an unreadable text, another line that
    // prints a card.
    PutCard(card.substr(0, 14) + "6E2G" + card.substr(18));
    EXPECT_FALSE(device_->ReadCard(read));
    PutCard(card);
    // The erase's read-back now fails, adding the line that shows cardHexStr.
    Change([](sim::State& s) { s.FailNextWrite = true; });
    EXPECT_FALSE(device_->EraseCard());
    const std::string log = ReadFile(log_.FileName);

    // A NUL byte would make grep treat the log as binary.
    EXPECT_EQ(log.find('\0'), std::string::npos);
    // The 38-character data block at position 18.
    const std::string data = card.substr(18, 38);
    // None may appear in the log: the data block, its first eight characters, the other card's
    // block, or the hotel and customer numbers in decimal, upper-case or lower-case hexadecimal.
    for (const std::string& secret :
         {data, data.substr(0, 8), notACard.substr(18, 38), std::string("31565"),
          std::string("28207"), std::string("7B4D"), std::string("6E2F"), std::string("7b4d"),
          std::string("6e2f")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    for (const std::string& kept :
         {"卡片流水号：" + card.substr(0, 8), "发卡成功,卡号为:" + std::to_string(issued),
          "读卡成功,卡号为:" + std::to_string(issued), std::string("房间号=01002003"),
          std::string("退房时间=2024-03-07 12:00")})
        EXPECT_NE(log.find(kept), std::string::npos) << kept << " not in\n" << log;

    // Runs grep in a UTF-8 locale. Status 0 and the matching line in its output show that the
    // Chinese line is found as text.
    const RunResult grep =
        Child("/usr/bin/grep", {"发卡成功", log_.FileName}, {{"LC_ALL", "C.UTF-8"}}, dir_.Path())
            .Finish();
    EXPECT_EQ(grep.Status, 0) << grep.Err;
    EXPECT_NE(grep.Out.find("发卡成功,卡号为:"), std::string::npos) << grep.Out;
}

// Close makes no library call and logs nothing, even with the encoder detached, and the device
// still issues afterwards.
TEST_F(KeyvaneTest, CloseTouchesNothing) {
    Change([](sim::State& s) { s.Attached = false; });
    EXPECT_TRUE(device_->Close());
    EXPECT_EQ(State().Calls, 0);
    EXPECT_TRUE(NewLog().empty());

    // After Close the device works as before.
    Change([](sim::State& s) { s.Attached = true; });
    std::int64_t cardNo = 0;
    EXPECT_TRUE(Issue(cardNo));
}

// A library that is not the simulator, whose identity text the test chooses
// and whose buzzer arguments it can see.
class KeyvaneOnStub : public ::testing::Test {
  protected:
    // RTLD_NOLOAD returns the library that Load already mapped, or null, instead of loading a
    // second copy. That handle's reference is released in TearDown, and through it the stub's
    // counter functions are found.
    void SetUp() override {
        encoder_ = EncoderLibrary::Load(STUB_DIR "/stub-encoder");
        handle_ = ::dlopen(STUB_DIR "/stub-encoder/libPRORFL32.so", RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(handle_, nullptr);
        buzzerCalls_ =
            reinterpret_cast<decltype(buzzerCalls_)>(::dlsym(handle_, "StubBuzzerCalls"));
        ASSERT_NE(buzzerCalls_, nullptr);
        device_ = std::make_unique<TKeyvane>(*encoder_, option_, log_, clock_);
    }
    void TearDown() override {
        ::unsetenv("STUB_IDENTITY");
        if (handle_)
            ::dlclose(handle_);
    }

    struct Beeps {
        int Count, Hotel, Customer;
    };
    // Asks the stub for its beep count and the hotel and customer numbers of its last beep.
    Beeps Buzzer() const {
        Beeps b{};
        buzzerCalls_(&b.Count, &b.Hotel, &b.Customer);
        return b;
    }

    TempDir dir_;
    FixedClock clock_{IssueTime};
    TOption option_{dir_.File("Option.ini")};
    TLogFile log_{dir_.File("test.LOG"), clock_};
    std::unique_ptr<EncoderLibrary> encoder_;
    std::unique_ptr<TKeyvane> device_;
    void* handle_ = nullptr;
    void (*buzzerCalls_)(int*, int*, int*) = nullptr;
};

// The write starts with Bianhao 21, which is changed to 22 once the stub has counted the write.
// Polling lasts at most 1000 × 2 ms. Both the write and its read-back must still carry 21, so one
// issue reads the settings only once.
TEST_F(KeyvaneOnStub, WriteAndItsReadBackUseOneReadingOfTheSettings) {
    auto* cardCalls =
        reinterpret_cast<void (*)(int*, int*, int*)>(::dlsym(handle_, "StubCardCalls"));
    ASSERT_NE(cardCalls, nullptr);
    int writes = 0, writeCustomer = 0, readCustomer = 0;
    cardCalls(&writes, &writeCustomer, &readCustomer);
    const int writesBefore = writes;
    option_.Bianhao = 21;
    std::thread issue([&] {
        std::int64_t cardNo = 0;
        device_->WriteCard("R1", "B", "F", "01002003", "Guest", IssueTime, IssueTime, IssueTime,
                           IssueTime, false, cardNo);
    });
    // An options save during the wait between the write and its read-back.
    for (int i = 0; i < 1000 && writes == writesBefore; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        cardCalls(&writes, &writeCustomer, &readCustomer);
    }
    option_.Bianhao = 22;
    issue.join();
    cardCalls(&writes, &writeCustomer, &readCustomer);
    EXPECT_EQ(writes, writesBefore + 1);
    EXPECT_EQ(writeCustomer, 21);
    EXPECT_EQ(readCustomer, 21);
}

// Each beep takes HotelID and Bianhao as they are at that call and logs nothing.
TEST_F(KeyvaneOnStub, BeepUsesTheSettingsOfTheMoment) {
    option_.HotelID = 5;
    option_.Bianhao = 6;
    const int before = Buzzer().Count;
    device_->Beep();
    EXPECT_EQ(Buzzer().Count, before + 1);
    EXPECT_EQ(Buzzer().Hotel, 5);
    EXPECT_EQ(Buzzer().Customer, 6);
    option_.HotelID = 7;
    option_.Bianhao = 8;
    device_->Beep();
    EXPECT_EQ(Buzzer().Hotel, 7);
    EXPECT_EQ(Buzzer().Customer, 8);
    EXPECT_TRUE(LogEntries(log_.FileName).empty());
}

// Read holds the hotel and customer numbers expected from the identity text, or nothing when Open
// must reject it.
struct IdentityCase {
    const char* Name;
    const char* Identity;
    std::optional<std::pair<int, int>> Read; // hotel, customer; none: malformed
};

void PrintTo(const IdentityCase& c, std::ostream* os) {
    *os << c.Name;
}

class KeyvaneOpenIdentity : public KeyvaneOnStub,
                            public ::testing::WithParamInterface<IdentityCase> {};

// Open takes four hexadecimal digits for the hotel and then up to four for the customer, from the
// seventh character on. It beeps with those numbers, not the settings, and logs them masked to
// their last decimal digit, so 18 gives "***8". "CardNo=7" is the value the stub's ReadBianHaoID
// returns.
TEST_P(KeyvaneOpenIdentity, ReadsPositionsSevenToFourteen) {
    ::setenv("STUB_IDENTITY", GetParam().Identity, 1);
    option_.HotelID = 999; // Open sounds the encoder's own identity, not the settings
    const int before = Buzzer().Count;
    const auto& read = GetParam().Read;
    EXPECT_EQ(device_->Open(), read.has_value());
    const Lines log = LogEntries(log_.FileName);
    if (read) {
        EXPECT_EQ(log,
                  (Lines{"连接USB发卡器成功", "CardNo=7",
                         "HotelID=***" + std::to_string(read->first % 10),
                         "Bianhao=***" + std::to_string(read->second % 10), "发卡器打开成功"}));
        EXPECT_EQ(Buzzer().Count, before + 1);
        EXPECT_EQ(Buzzer().Hotel, read->first);
        EXPECT_EQ(Buzzer().Customer, read->second);
    } else {
        // Its first six characters, not the numbers after them.
        const std::string identity = GetParam().Identity;
        // A rejected identity logs its first six characters, with control bytes made visible, and
        // a star for each character after them. It does not beep.
        EXPECT_EQ(log, (Lines{"连接USB发卡器成功",
                              "发卡器标识无效: " + ShowControlBytes(identity.substr(0, 6)) +
                                  Stars(identity.size() > 6 ? identity.size() - 6 : 0)}));
        EXPECT_EQ(Buzzer().Count, before);
    }
}

// "USBENC00120034" gives "0012" = 18 and "0034" = 52. "zzzzzzabcd00efIGNORED" gives "abcd" = 43981
// and "00ef" = 239, and the tail is ignored. "USBENC00120" gives 18 and 0 from its single customer
// digit. A space, no customer digit at all, or a 'G' makes the identity malformed.
INSTANTIATE_TEST_SUITE_P(
    Identities, KeyvaneOpenIdentity,
    ::testing::Values(IdentityCase{"Plain", "USBENC00120034", std::pair{18, 52}},
                      IdentityCase{"LowerCaseAndTail", "zzzzzzabcd00efIGNORED",
                                   std::pair{43981, 239}},
                      IdentityCase{"CustomerCutShort", "USBENC00120", std::pair{18, 0}},
                      IdentityCase{"Space", "USBENC 0120034", std::nullopt},
                      IdentityCase{"NoHotel", "USBENC", std::nullopt},
                      IdentityCase{"NoCustomer", "USBENC0012", std::nullopt},
                      IdentityCase{"NotHex", "USBENC00120G34", std::nullopt}),
    [](const auto& p) { return std::string(p.param.Name); });

} // namespace
} // namespace keyvane::test
