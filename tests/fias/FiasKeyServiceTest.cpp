// The key service in this process, on a scripted device and a real record
// store: what a card read answers from the card and the issue records, and
// how the gate, held by someone else, makes a request busy or late.

#include "fias/FiasKeyService.h"
#include "common/TcpSocket.h"
#include "desk/CardService.h"
#include "desk/DeskLink.h"
#include "fias/FiasCodePage.h"
#include "server/ServerTestEnv.h"
#include "support/FakeDesk.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

namespace keyvane::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A device with a guest card on it: card 4660, room 0208 until 18
// December 2026 11:30.
class GuestCardDevice final : public ScriptedDoorlock {
  public:
    bool ReadGuestCard(std::int64_t& CardNo, GuestCard& Card) override {
        CardNo = ReadCardNo;
        Card = {"0208", At(2026, 12, 18, 11, 30), false};
        return ReadResult;
    }
};

// Threads of this process now.
int ThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:"))
            return std::stoi(line.substr(8));
    return -1;
}

struct Desk {
    explicit Desk(int answerWithinMs = 9000, std::map<std::int32_t, FiasAddress> remote = {}) {
        options.FiasLanguage = FiasTextLanguage::English;
        options.AnswerWithinMs = answerWithinMs;
        encoders = std::make_unique<EncoderDirectory>(1, std::move(remote));
        CardServiceTimes times;
        times.LateAfter = std::chrono::milliseconds(answerWithinMs);
        desks = std::make_unique<CardService>(cards, *encoders, link, times);
        service = std::make_unique<FiasKeyService>(*desks, cards, options, rooms, utf8,
                                                   [this] { ++wakes; });
    }

    std::vector<FiasAnswerOut> Serve(const std::string& record) {
        return service->Serve(ParseFiasRecord(record).Record, FiasRecordFault::None,
                              SteadyClock::now());
    }
    // The answers that come within `limit`.
    std::vector<std::string> Await(std::chrono::milliseconds limit = 10s) {
        const auto deadline = SteadyClock::now() + limit;
        std::vector<std::string> texts;
        while (texts.empty() && SteadyClock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
            for (const FiasAnswerOut& answer : service->Collect(SteadyClock::now()))
                texts.push_back(answer.Record.Text());
        }
        return texts;
    }
    std::string Ask(const std::string& record) {
        const auto now = Serve(record);
        if (!now.empty())
            return now[0].Record.Text();
        const auto later = Await();
        return later.empty() ? "(none)" : later[0];
    }
    std::string LogText() const { return ReadFile(env.LogFile.FileName); }

    ServerTestEnv env;
    GuestCardDevice device;
    CardContext cards{env.SysOption, &device, env.RecordManager, env.LogFile, env.Clock, env.Gate};
    FiasOptions options;
    RoomMap rooms;
    FiasCodePage utf8{"UTF-8"};
    std::atomic<int> wakes{0};
    std::unique_ptr<EncoderDirectory> encoders;
    XmlDeskLink link;
    std::unique_ptr<CardService> desks;
    std::unique_ptr<FiasKeyService> service;
};

TEST(FiasKeyServiceTest, ReadAnswersTheCardsStayAndTheGuestOfItsRoom) {
    Desk desk;
    desk.device.ReadCardNo = 4660;
    // Card 4660 was issued for 0208 until the card's check-out, and later
    // again for another room.
    desk.env.RecordManager.AddIssueCardRecord("A", "4660", "00020208", 1, 1, 1,
                                              At(2026, 12, 18, 11, 30), false, "Anna",
                                              At(2026, 12, 14, 9));
    desk.env.RecordManager.AddIssueCardRecord(
        "B", "4660", "00030301", 1, 1, 1, At(2026, 12, 19, 12), false, "Bert", At(2026, 12, 15, 9));
    // The card tells the room and check-out; the record of that card the guest.
    EXPECT_EQ(desk.Ask("KZ|KC1|WS7|"),
              "KZ|ASOK|CTCard opens room 208|KC1|WS7|RN208|GD261218|DT11:30|G#A|GNAnna|");
    // Numbers repeat: a later card 4660 for 0208 with another stay is not
    // this card, and its guest is not told.
    desk.env.RecordManager.AddIssueCardRecord("C", "4660", "00020208", 1, 1, 1, At(2027, 1, 5, 12),
                                              false, "Carl", At(2026, 12, 16, 9));
    EXPECT_EQ(desk.Ask("KZ|KC1|WS7|"),
              "KZ|ASOK|CTCard opens room 208|KC1|WS7|RN208|GD261218|DT11:30|");
    // A card no record knows: what the card tells, and no guest.
    desk.device.ReadCardNo = 17;
    EXPECT_EQ(desk.Ask("KZ|KC1|WS7|"),
              "KZ|ASOK|CTCard opens room 208|KC1|WS7|RN208|GD261218|DT11:30|");
    // No guest card on the encoder.
    desk.device.ReadResult = false;
    EXPECT_EQ(desk.Ask("KZ|KC1|WS7|"), "KZ|ASRY|CTPut a card on encoder 1|KC1|WS7|");
}

TEST(FiasKeyServiceTest, GateHeldElsewhereMakesAKeyBusyAndACheckOutWait) {
    Desk desk(300);
    {
        const auto held = desk.env.Gate.Hold(); // an XML request, the test dialog
        EXPECT_EQ(desk.Ask("KR|KC1|WS7|RN208|KTN|GD261218|"),
                  "KA|ASBY|CTEncoder 1 busy, try again|KC1|WS7|");
        EXPECT_EQ(desk.Ask("KZ|KC1|WS7|"), "KZ|ASBY|CTEncoder 1 busy, try again|KC1|WS7|");
        // A check-out waits for the gate, past its time: RY now, done later.
        EXPECT_TRUE(desk.Serve("KD|KC1|WS7|RN208|G#9|").empty());
        EXPECT_EQ(desk.Await(),
                  (std::vector<std::string>{
                      "KA|ASRY|CTCheck-out waits for encoder 1, retry|KC1|WS7|G#9|"}));
        EXPECT_EQ(desk.device.Calls(), 0);
    }
    EXPECT_TRUE(desk.Await(1s).empty());
    EXPECT_NE(desk.LogText().find("FIAS late outcome, answered RY before: KA|ASOK|CTRoom 208 "
                                  "checked out on the locks|KC1|WS7|G#9|"),
              std::string::npos)
        << desk.LogText();
    // Free again: the key is written.
    EXPECT_EQ(desk.Ask("KR|KC1|WS7|RN208|KTN|GD261218|"),
              "KA|ASOK|CTRoom 208 key ready, take the card|KC1|WS7|$21234|");
    EXPECT_GT(desk.wakes.load(), 0);
    EXPECT_TRUE(desk.service->Stop(1s));
}

// A key that would open nothing is refused on the card path, as an XML
// issue is: no write, the reason in the log, and UR, so that the PMS does
// not retry a key that can never be made.
TEST(FiasKeyServiceTest, KeyWhoseDepartureHasPassedIsNotMade) {
    Desk desk; // now is 2024-05-02 09:30
    EXPECT_EQ(desk.Ask("KR|KC1|WS7|RN208|KTN|GA240428|GD240501|"),
              "KA|ASUR|CTDeparture is past, no key made|KC1|WS7|");
    EXPECT_TRUE(desk.device.Writes().empty());
    EXPECT_NE(desk.LogText().find("退房时间已过，卡片开不了门，不能发卡"), std::string::npos)
        << desk.LogText();
    EXPECT_TRUE(desk.service->Stop(1s));
}

// The lease asked last, under the gate: a desk that lost it while the card
// waited writes nothing, and the card's intent is closed as not written.
TEST(FiasKeyServiceTest, CardIsNotWrittenOnceTheDeskMayWriteForTheLinkNoMore) {
    Desk desk;
    std::atomic<bool> mayWrite{true};
    std::atomic<int> asked{0};
    desk.service->CheckBeforeWrite([&] {
        ++asked;
        return mayWrite.load();
    });
    EXPECT_NE(desk.Ask("KR|KC1|WS7|RN208|KTN|GD301218|").find("|ASOK|"), std::string::npos);
    EXPECT_EQ(desk.device.Writes().size(), 1u);
    EXPECT_EQ(asked, 1);

    mayWrite = false;
    const std::string answer = desk.Ask("KR|KC1|WS8|RN209|KTN|GD301218|");
    EXPECT_NE(answer.find("|ASRY|"), std::string::npos) << answer;
    EXPECT_EQ(desk.device.Writes().size(), 1u);
    EXPECT_NE(desk.LogText().find("本台已不再持有FIAS链路，不写卡: 房间00020209"),
              std::string::npos)
        << desk.LogText();
    EXPECT_TRUE(desk.env.RecordManager.OpenIntents().empty());
    EXPECT_TRUE(desk.service->Stop(1s));
}

TEST(FiasKeyServiceTest, ReadOnAnotherDeskTellsOnlyTheNumberItGives) {
    // Desk 2 reads card 4660; here a record of another card 4660 (numbers
    // repeat) names room 401 and Alice, which card 4660 on desk 2 need not open.
    FakeDesk deskTwo("<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                     "<ResultMessage>读卡成功</ResultMessage><CardNo>4660</CardNo></DoorResponse>");
    Desk desk(9000, {{2, deskTwo.Address()}});
    desk.env.RecordManager.AddIssueCardRecord("A", "4660", "00040401", 1, 1, 1,
                                              At(2026, 12, 18, 12), false, "Alice",
                                              At(2026, 12, 14, 9));
    EXPECT_EQ(desk.Ask("KZ|KC2|WS7|"), "KZ|ASOK|CTCard 4660 read, its room not on record|KC2|WS7|");
}

TEST(FiasKeyServiceTest, DeskThatLetTheLastRequestGoUnansweredIsNotCalledBusy) {
    FakeDesk silent("");
    Desk desk(300, {{2, silent.Address()}});
    EXPECT_EQ(desk.Ask("KR|KC2|WS7|RN208|KTN|GD261218|"),
              "KA|ASRY|CTEncoder 2 too slow, check the card|KC2|WS7|");
    // Still waiting for that desk: the clerk hears that it does not answer.
    const auto next = desk.Serve("KR|KC2|WS8|RN208|KTN|GD261218|");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].Record.Text(), "KA|ASRY|CTNo answer from desk 127.0.0.1:" +
                                         std::to_string(silent.Address().Port) + "|KC2|WS8|");
    EXPECT_TRUE(desk.service->Stop(10s));
}

TEST(FiasKeyServiceTest, CheckOutsWaitInABoundedQueueWithoutThreadsOfTheirOwn) {
    Desk desk;
    const int threadsBefore = ThreadCount();
    int accepted = 0, busy = 0;
    {
        const auto held = desk.env.Gate.Hold(); // a card being written
        for (int i = 0; i < 300; ++i) {
            const auto now = desk.Serve("KD|KC1|WS7|RN208|G#" + std::to_string(i) + "|");
            if (now.empty())
                ++accepted;
            else if (now[0].Record.Text().starts_with("KA|ASBY|"))
                ++busy;
        }
        EXPECT_EQ(ThreadCount(), threadsBefore);
    }
    EXPECT_EQ(accepted, static_cast<int>(CardServiceTimes{}.EndStaysMost));
    EXPECT_EQ(busy, 300 - accepted);
    // Each one taken ends its stay and is answered, in turn.
    int answered = 0;
    for (int i = 0; i < 200 && answered < accepted; ++i)
        answered += static_cast<int>(desk.Await(10s).size());
    EXPECT_EQ(answered, accepted);
    EXPECT_EQ(ThreadCount(), threadsBefore);
}

TEST(FiasKeyServiceTest, StoppingServiceAnswersNewRequestsRetryAndKeepsTheirConnection) {
    Desk desk;
    const auto before = desk.service->Serve(ParseFiasRecord("KZ|KC1|WS7|").Record,
                                            FiasRecordFault::None, SteadyClock::now(), 7);
    EXPECT_TRUE(before.empty());
    desk.service->RefuseNew();
    const auto refused =
        desk.service->Serve(ParseFiasRecord("KR|KC1|WS7|RN208|KTN|GD261218|").Record,
                            FiasRecordFault::None, SteadyClock::now(), 7);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].Record.Text(), "KA|ASRY|CTLock side stopping, try again later|KC1|WS7|");
    EXPECT_EQ(refused[0].Connection, 7u);
    // The read taken before the stop is answered, to the connection that asked.
    std::vector<FiasAnswerOut> answers;
    for (int i = 0; i < 1000 && answers.empty(); ++i) {
        std::this_thread::sleep_for(5ms);
        answers = desk.service->Collect(SteadyClock::now());
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Connection, 7u);
    EXPECT_TRUE(answers[0].Record.Text().starts_with("KZ|ASOK|")) << answers[0].Record.Text();
    EXPECT_TRUE(desk.service->Idle());
}

} // namespace
} // namespace keyvane::test
