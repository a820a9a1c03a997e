// The key service in this process, on a scripted device and a real record
// store: what a card read answers from the card and the issue records, and
// how the gate, held by someone else, makes a request busy or late.

#include "fias/FiasKeyService.h"
#include "fias/FiasCodePage.h"
#include "server/ServerTestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

struct Desk {
    explicit Desk(int answerWithinMs = 9000) {
        options.FiasLanguage = FiasTextLanguage::English;
        options.AnswerWithinMs = answerWithinMs;
        service =
            std::make_unique<FiasKeyService>(cards, options, rooms, utf8, [this] { ++wakes; });
    }

    std::vector<FiasRecord> Serve(const std::string& record) {
        return service->Serve(ParseFiasRecord(record).Record, false, SteadyClock::now());
    }
    // The answers that come within `limit`.
    std::vector<std::string> Await(std::chrono::milliseconds limit = 10s) {
        const auto deadline = SteadyClock::now() + limit;
        std::vector<std::string> texts;
        while (texts.empty() && SteadyClock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
            for (const FiasRecord& answer : service->Collect(SteadyClock::now()))
                texts.push_back(answer.Text());
        }
        return texts;
    }
    std::string Ask(const std::string& record) {
        const auto now = Serve(record);
        if (!now.empty())
            return now[0].Text();
        const auto later = Await();
        return later.empty() ? "(none)" : later[0];
    }
    std::string LogText() const { return ReadFile(env.LogFile.FileName); }

    ServerTestEnv env;
    GuestCardDevice device;
    CardContext cards{env.SysOption, &device, env.RecordManager, env.LogFile, env.Clock, env.Gate};
    FiasOptions options;
    FiasRooms rooms;
    FiasCodePage utf8{"UTF-8"};
    std::atomic<int> wakes{0};
    std::unique_ptr<FiasKeyService> service;
};

TEST(FiasKeyServiceTest, ReadAnswersTheCardsStayAndTheGuestOfItsRoom) {
    Desk desk;
    desk.device.ReadCardNo = 4660;
    // Card 4660 was issued for 0208, and later again for another room.
    desk.env.RecordManager.AddIssueCardRecord(
        "A", "4660", "00020208", 1, 1, 1, At(2026, 12, 17, 12), false, "Anna", At(2026, 12, 14, 9));
    desk.env.RecordManager.AddIssueCardRecord(
        "B", "4660", "00030301", 1, 1, 1, At(2026, 12, 19, 12), false, "Bert", At(2026, 12, 15, 9));
    // The card tells the room and check-out; the record of that room the guest.
    EXPECT_EQ(desk.Ask("KZ|KC1|WS7|"),
              "KZ|ASOK|CTCard opens room 208|KC1|WS7|RN208|GD261218|DT11:30|G#A|GNAnna|");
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
        EXPECT_EQ(desk.Await(), (std::vector<std::string>{
                                    "KA|ASRY|CTEncoder 1 too slow, check the card|KC1|WS7|G#9|"}));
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
// issue is: the failure answer, no write, the reason in the log.
TEST(FiasKeyServiceTest, KeyWhoseDepartureHasPassedIsNotMade) {
    Desk desk; // now is 2024-05-02 09:30
    const std::string answer = desk.Ask("KR|KC1|WS7|RN208|KTN|GA240428|GD240501|");
    EXPECT_TRUE(answer.starts_with("KA|")) << answer;
    EXPECT_EQ(answer.find("|ASOK|"), std::string::npos) << answer;
    EXPECT_TRUE(desk.device.Writes().empty());
    EXPECT_NE(desk.LogText().find("退房时间已过，卡片开不了门，不能发卡"), std::string::npos)
        << desk.LogText();
    EXPECT_TRUE(desk.service->Stop(1s));
}

} // namespace
} // namespace keyvane::test
