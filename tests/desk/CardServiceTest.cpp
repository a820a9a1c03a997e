// The desk's one card service, whichever way an order came: each encoder
// one queue, another desk that lets an order go unanswered told apart from
// a busy one, check-outs bounded once for every way, refusals that say why,
// a read's fault that points at the encoder, and each intent naming what
// asked and who.

#include "desk/CardService.h"
#include "desk/DeskLink.h"
#include "desk/EncoderDirectory.h"
#include "server/ServerTestEnv.h"
#include "support/Eventually.h"
#include "support/FakeDesk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace keyvane::test {
namespace {

using namespace std::chrono_literals;

// A guest card on the encoder: card 4660, room 0208 until 18 December
// 2026 11:30; or, with Fault, an encoder that errs inside.
class GuestCardDevice final : public ScriptedDoorlock {
  public:
    bool Fault = false;
    bool ReadGuestCard(std::int64_t& CardNo, GuestCard& Card) override {
        if (Fault)
            throw std::runtime_error("发卡器调用失败");
        CardNo = ReadCardNo;
        Card = {"0208", At(2026, 12, 18, 11, 30), false};
        return ReadResult;
    }
};

// Outcomes handed over by the service's threads.
class Outcomes {
  public:
    CardService::Done Collector() {
        return [this](const CardOutcome& outcome) {
            std::lock_guard lock(mutex_);
            got_.push_back(outcome);
        };
    }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return got_.size();
    }
    std::vector<CardOutcome> All() {
        std::lock_guard lock(mutex_);
        return got_;
    }

  private:
    std::mutex mutex_;
    std::vector<CardOutcome> got_;
};

struct Desk {
    explicit Desk(std::map<std::int32_t, HostPort> remote = {},
                  CardServiceTimes times = CardServiceTimes{})
        : encoders(1, std::move(remote)), service(cards, encoders, link, times) {
        env.SysOption.SaveDoorlockRecord = true;
    }

    CardOutcome Run(CardOrder order) { return service.Run(std::move(order)); }
    // Submitted without waiting its turn: the outcome, now or from the
    // encoder's thread.
    CardOutcome Submitted(CardOrder order) {
        auto promise = std::make_shared<std::promise<CardOutcome>>();
        auto later = promise->get_future();
        if (auto now = service.Submit(std::move(order),
                                      [promise](const CardOutcome& o) { promise->set_value(o); }))
            return *now;
        return later.get();
    }

    ServerTestEnv env;
    GuestCardDevice device;
    DeskMetrics metrics;
    CardContext cards{env.SysOption, &device,  env.RecordManager, env.LogFile,
                      env.Clock,     env.Gate, &metrics};
    EncoderDirectory encoders;
    XmlDeskLink link;
    CardService service;
};

CardOrder Issue(const std::string& way, const std::string& room = "0208",
                TDateTime checkOut = At(2024, 5, 3, 12, 0),
                TDateTime checkIn = At(2024, 5, 2, 9, 0)) {
    CardOrder order;
    order.Kind = CardOrderKind::Issue;
    order.Encoder = 1;
    order.Issue.RoomBuildingCode = "00";
    order.Issue.RoomFloorCode = "02";
    order.Issue.RoomNo = room;
    order.Issue.GuestName = "Meier";
    order.Issue.CheckInTime = checkIn;
    order.Issue.CheckOutTime = checkOut;
    order.From = Requester{way, way == "http" ? "kiosk-1" : "10.0.0.5"};
    order.What = way == "http" ? "POST /v1/keys" : "KR WS7";
    return order;
}

CardOrder OrderOf(CardOrderKind kind, std::int32_t encoder = 1) {
    CardOrder order;
    order.Kind = kind;
    order.Encoder = encoder;
    order.RoomKey = "00020208";
    order.From = Requester{"fias", "10.0.0.5"};
    return order;
}

TEST(CardServiceTest, ThisDesksEncoderHasOneQueueForEveryWay) {
    Desk desk;
    std::optional<std::unique_lock<OperationGate>> dialog(desk.env.Gate.Hold());
    // The test dialog holds the encoder: orders that do not wait hear Busy,
    // whichever way they came, and reach nothing.
    for (const char* way : {"fias", "http"})
        EXPECT_EQ(desk.Submitted(Issue(way)).Situation, CardSituation::Busy) << way;

    // One that waits its turn (the XML port's) gets it once the dialog is done.
    CardOrder waiting = Issue("xml");
    waiting.WaitsTurn = true;
    auto xml = std::async(std::launch::async, [&] { return desk.Run(waiting); });
    EXPECT_EQ(xml.wait_for(100ms), std::future_status::timeout);
    // Meanwhile another way's order still hears Busy.
    EXPECT_EQ(desk.Submitted(OrderOf(CardOrderKind::ReadCard)).Situation, CardSituation::Busy);
    dialog.reset();
    const CardOutcome written = xml.get();
    EXPECT_EQ(written.Situation, CardSituation::Written);
    EXPECT_EQ(written.CardNo, 4660);
    EXPECT_EQ(desk.device.Writes().size(), 1u);
    EXPECT_FALSE(desk.device.Overlapped());
    EXPECT_EQ(desk.metrics.CardsIssued("xml"), 1u);
    EXPECT_EQ(desk.metrics.CardsIssued("fias"), 0u);
}

TEST(CardServiceTest, AnotherDeskThatLetsAnOrderGoUnansweredIsLateNotBusy) {
    FakeDesk silent("");
    CardServiceTimes times;
    times.LateAfter = 300ms;
    times.RemoteAnswerLimit = 3s; // the desk never answers: the test's end waits this long
    Outcomes first; // outlives the desk, whose thread hands it the outcome at the end
    Desk desk({{2, silent.Address()}}, times);
    EXPECT_FALSE(desk.service.Submit(OrderOf(CardOrderKind::ReadCard, 2), first.Collector()));
    ASSERT_TRUE(Eventually([&] { return silent.Requests() == 1; }));
    // Still early: the encoder is busy with the order before.
    const auto busy = desk.service.Submit(OrderOf(CardOrderKind::ReadCard, 2), [](auto&) {});
    ASSERT_TRUE(busy.has_value());
    // A slow machine may be past LateAfter already.
    EXPECT_TRUE(busy->Situation == CardSituation::Busy ||
                busy->Situation == CardSituation::DeskLate);
    // Past LateAfter the clerk hears that the desk does not answer.
    std::optional<CardOutcome> late;
    ASSERT_TRUE(Eventually([&] {
        late = desk.service.Submit(OrderOf(CardOrderKind::ReadCard, 2), [](auto&) {});
        return late && late->Situation == CardSituation::DeskLate;
    }));
    EXPECT_EQ(late->Desk, silent.Address().Text());
    EXPECT_EQ(silent.Requests(), 1);
}

TEST(CardServiceTest, CheckOutsAreBoundedOnceForEveryWay) {
    Outcomes outcomes;
    Desk desk;
    std::optional<std::unique_lock<OperationGate>> dialog(desk.env.Gate.Hold());
    const std::size_t most = CardServiceTimes{}.EndStaysMost;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < most; ++i) {
        CardOrder end = OrderOf(CardOrderKind::EndStay);
        end.From.Way = i % 2 ? "http" : "fias";
        if (!desk.service.Submit(end, outcomes.Collector()))
            ++taken;
    }
    EXPECT_EQ(taken, most);
    for (const char* way : {"fias", "http"}) {
        CardOrder end = OrderOf(CardOrderKind::EndStay);
        end.From.Way = way;
        const auto refused = desk.service.Submit(end, outcomes.Collector());
        ASSERT_TRUE(refused.has_value()) << way;
        EXPECT_EQ(refused->Situation, CardSituation::Busy);
    }
    dialog.reset();
    ASSERT_TRUE(Eventually([&] { return outcomes.Count() == most; }));
    for (const CardOutcome& outcome : outcomes.All())
        EXPECT_EQ(outcome.Situation, CardSituation::StayEnded);
}

TEST(CardServiceTest, ARefusedCardSaysWhyAndLeavesNoTrace) {
    struct Case {
        const char* Name;
        std::string Room;
        TDateTime CheckOut;
        IssueRefusal Why;
        TDateTime CheckIn = At(2024, 5, 2, 9, 0);
    };
    const Case cases[] = {
        {"a check-out already past", "0208", At(2024, 5, 1, 12, 0), IssueRefusal::CheckOutPast,
         At(2024, 4, 30, 14, 0)},
        {"a check-out before the check-in", "0208", At(2024, 5, 3, 12, 0),
         IssueRefusal::BeforeCheckIn, At(2024, 5, 4, 14, 0)},
        {"a check-out no card holds", "0208", At(2100, 1, 1, 12, 0), IssueRefusal::BeyondCard},
        {"markup as the room", "<b>", At(2024, 5, 3, 12, 0), IssueRefusal::RoomCode},
        {"letters as the room", "ZZ", At(2024, 5, 3, 12, 0), IssueRefusal::RoomCode},
        {"a line break in the room", "x\n", At(2024, 5, 3, 12, 0), IssueRefusal::RoomCode},
        {"nine digits", "020800001", At(2024, 5, 3, 12, 0), IssueRefusal::RoomCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Desk desk;
        const CardOutcome outcome = desk.Run(Issue("http", c.Room, c.CheckOut, c.CheckIn));
        EXPECT_EQ(outcome.Situation, CardSituation::Refused);
        EXPECT_EQ(outcome.Refusal, c.Why);
        EXPECT_FALSE(outcome.Ok());
        EXPECT_EQ(desk.device.Calls(), 0);
        EXPECT_EQ(desk.env.Rows("select count(*) from T_IssueCardRecord"),
                  (std::vector<std::vector<std::string>>{{"0"}}));
        EXPECT_EQ(desk.env.Rows("select count(*) from T_IssueIntent"),
                  (std::vector<std::vector<std::string>>{{"0"}}));
    }
}

TEST(CardServiceTest, EachIntentNamesWhatAskedAndWho) {
    Desk desk;
    ASSERT_EQ(desk.Run(Issue("http")).Situation, CardSituation::Written);
    ASSERT_EQ(desk.Run(Issue("fias")).Situation, CardSituation::Written);
    EXPECT_EQ(desk.env.Rows("select Request, Outcome from T_IssueIntent order by rowid"),
              (std::vector<std::vector<std::string>>{{"HTTP POST /v1/keys from kiosk-1", "已写卡"},
                                                     {"FIAS KR WS7 from 10.0.0.5", "已写卡"}}));
    EXPECT_EQ(desk.metrics.CardsIssued("http"), 1u);
    EXPECT_EQ(desk.metrics.CardsIssued("fias"), 1u);
}

TEST(CardServiceTest, AReadTellsTheCardTheEncoderOrNoCard) {
    Desk desk;
    desk.device.ReadCardNo = 4660;
    desk.env.RecordManager.AddIssueCardRecord(
        "4711", "4660", "00020208", 1, At(2026, 12, 15, 14, 0), At(2026, 12, 15, 14, 0),
        At(2026, 12, 18, 11, 30), false, "Meier", At(2026, 12, 15, 14, 0));
    const CardOutcome read = desk.Run(OrderOf(CardOrderKind::ReadCard));
    ASSERT_EQ(read.Situation, CardSituation::Read);
    EXPECT_EQ(read.CardNo, 4660);
    EXPECT_EQ(read.Card.RoomCode, "0208");
    EXPECT_EQ(read.Card.GuestName, "Meier");
    EXPECT_EQ(read.Card.RegisterId, "4711");

    desk.device.ReadResult = false;
    EXPECT_EQ(desk.Run(OrderOf(CardOrderKind::ReadCard)).Situation, CardSituation::NoCard);
    // An error inside the encoder is the encoder's, not the card's.
    desk.device.ReadResult = true;
    desk.device.Fault = true;
    EXPECT_EQ(desk.Run(OrderOf(CardOrderKind::ReadCard)).Situation, CardSituation::EncoderSilent);
}

TEST(CardServiceTest, ACardOfTheLinkIsNotWrittenOnceTheDeskMayNoLonger) {
    Desk desk;
    CardOrder order = Issue("fias");
    order.Issue.MayWrite = [] { return false; };
    const CardOutcome outcome = desk.Run(order);
    EXPECT_EQ(outcome.Situation, CardSituation::Refused);
    EXPECT_EQ(outcome.Refusal, IssueRefusal::LinkLost);
    EXPECT_TRUE(desk.device.Writes().empty());
    EXPECT_EQ(desk.env.Rows("select Outcome from T_IssueIntent"),
              (std::vector<std::vector<std::string>>{{"未写卡"}}));
}

TEST(CardServiceTest, UnknownEncodersAndStoppingAreAnsweredAtOnce) {
    Desk desk;
    const auto unknown = desk.service.Submit(OrderOf(CardOrderKind::ReadCard, 9), [](auto&) {});
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->Situation, CardSituation::UnknownEncoder);
    desk.service.RefuseNew();
    const auto stopping = desk.service.Submit(Issue("http"), [](auto&) {});
    ASSERT_TRUE(stopping.has_value());
    EXPECT_EQ(stopping->Situation, CardSituation::Stopping);
    // The XML port's orders still get their turn: a closed gate fails them.
    CardOrder xml = Issue("xml");
    xml.WaitsTurn = true;
    EXPECT_EQ(desk.Run(xml).Situation, CardSituation::Written);
    EXPECT_EQ(desk.device.Writes().size(), 1u);
}

} // namespace
} // namespace keyvane::test
