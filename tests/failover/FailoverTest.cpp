// Three real keyvaned desks of this build sharing one PostgreSQL store and
// one FIAS link to the PMS's end, over loopback: the holder killed, frozen and
// woken, stopped in order, the store stopped and started, and ten
// take-overs in a row. The take-over times are printed, not asserted: the
// waits are limits for a busy machine.

#include "PostgresTestEnv.h"
#include "cli/PmsEnd.h"
#include "support/DaemonHome.h"
#include "support/Eventually.h"
#include "support/LogFiles.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace keyvane::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto TakeOverLimit = 90s; // a limit for a busy machine, not the figure

long long MsSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start)
        .count();
}

// Until every thread of `pid` has stopped: a SIGSTOP is sent before it
// takes hold, and a thread still running might take a record meanwhile.
bool AllStopped(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    try {
        for (const auto& task : std::filesystem::directory_iterator(tasks)) {
            const std::string stat = ReadFile((task.path() / "stat").string());
            const auto close = stat.rfind(')');
            if (close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'T')
                return false;
        }
    } catch (const std::exception&) {
        return false; // a thread that ended meanwhile
    }
    return true;
}

void Report(const std::string& what, long long ms) {
    std::printf("take-over time, %s: %lld ms\n", what.c_str(), ms);
    std::fflush(stdout);
}

std::string Kr(int encoder, int ws, const std::string& registerId) {
    return "KR|KC" + std::to_string(encoder) + "|WS" + std::to_string(ws) +
           "|RN208|KTN|GD301218|DT11:30|G#" + registerId + "|GNMeier|";
}

class FailoverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pmsPort_ = pms_.Listen();
        for (int n = 1; n <= 3; ++n) {
            desks_.push_back(std::make_unique<DaemonHome>(
                DaemonHome::Settings{.OptionLines = "RecordStore=" + db_.Text + "\r\n"}));
            Configure(n);
        }
    }

    DaemonHome& Desk(int n) { return *desks_[static_cast<std::size_t>(n - 1)]; }

    // Desk n: encoder n, named "desk<n>", reached at its door-lock port.
    void Configure(int n) {
        DaemonHome& desk = Desk(n);
        const std::string ini = desk.File("Option.ini");
        std::string text = ReadFile(ini);
        text = text.substr(0, text.find("[FiasOption]"));
        WriteFile(ini, text + "[FiasOption]\r\nPmsAddress=127.0.0.1:" + std::to_string(pmsPort_) +
                           "\r\nEncoderId=" + std::to_string(n) + "\r\nDeskName=desk" +
                           std::to_string(n) +
                           "\r\nDeskAddress=127.0.0.1:" + std::to_string(desk.Port()) + "\r\n");
    }

    void StartDesk(int n) {
        DaemonHome& desk = Desk(n);
        desk.Start();
        // A port taken meanwhile moved the desk: it registers the new one.
        if (ReadFile(desk.File("Option.ini"))
                .find("DeskAddress=127.0.0.1:" + std::to_string(desk.Port())) ==
            std::string::npos) {
            ASSERT_EQ(desk.Stop(), 0);
            Configure(n);
            desk.Start();
        }
    }

    void StartAll() {
        for (int n = 1; n <= 3; ++n)
            StartDesk(n);
    }

    // The next desk's link, alive; false when none came.
    bool Linked() {
        if (!pms_.Accept(TakeOverLimit))
            return false;
        pms_.Handshake();
        return true;
    }

    // The desk that the store names as the holder (0: none).
    int Holder() const {
        const Rows rows = db_.Query("select Holder from T_FiasLease where Holder <> ''");
        return rows.empty() ? 0 : std::stoi(rows[0][0].substr(4));
    }
    long long Fence() const { return std::stoll(db_.Query("select Fence from T_FiasLease")[0][0]); }

    // Until the holder routes every desk's encoder (each has registered;
    // before, its records get RY naming a desk not started).
    void AwaitRegistry() {
        ASSERT_TRUE(Eventually([&] {
            for (int n = 1; n <= 3; ++n)
                if (RecordField(pms_.Ask("KZ|KC" + std::to_string(n) + "|WS1|"), "CT")
                        .ends_with("的电脑未启动，请先启动"))
                    return false;
            return true;
        }));
    }

    // A KR answered by its own answer; its status.
    std::string Issue(int encoder, const std::string& registerId) {
        const int ws = ++ws_;
        const std::string answer = pms_.Ask(Kr(encoder, ws, registerId));
        EXPECT_EQ(RecordField(answer, "WS"), std::to_string(ws)) << answer;
        const std::string status = RecordField(answer, "AS");
        if (status == "OK")
            issued_.insert(registerId);
        answers_.push_back(answer);
        return status;
    }

    // Every card answered OK has its record, once, and no card has a
    // record whose KR was not answered OK.
    void ExpectEveryCardRecorded() {
        const Rows rows = db_.Query("select RegisterId from T_IssueCardRecord where CardNo <> '0'");
        std::multiset<std::string> recorded;
        for (const auto& row : rows)
            recorded.insert(row[0]);
        EXPECT_EQ(recorded, std::multiset<std::string>(issued_.begin(), issued_.end()));
    }

    static int Count(const std::string& text, const std::string& what) {
        return static_cast<int>(CountOf(text, what));
    }

    Database db_;
    PmsEnd pms_;
    std::uint16_t pmsPort_ = 0;
    std::vector<std::unique_ptr<DaemonHome>> desks_;
    int ws_ = 0;
    std::set<std::string> issued_;
    std::vector<std::string> answers_;
};

TEST_F(FailoverTest, HolderKilledAnotherDeskTakesTheLinkAndTheDeadDesksKeysAreRefused) {
    StartAll();
    ASSERT_TRUE(Linked());
    const int dead = Holder();
    ASSERT_NE(dead, 0);
    AwaitRegistry();
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(Issue(n, "before" + std::to_string(n)), "OK");

    const auto killed = SteadyClock::now();
    Desk(dead).Kill();
    ASSERT_TRUE(Linked());
    Report("kill -9", MsSince(killed));
    const int holder = Holder();
    ASSERT_NE(holder, dead);
    // The daemon's output shows what the window would.
    EXPECT_NE(Desk(holder).DaemonOut().find("FIAS链路：本台（desk" + std::to_string(holder) +
                                            "）已接管链路"),
              std::string::npos)
        << Desk(holder).DaemonOut();

    for (int n = 1; n <= 3; ++n) {
        const std::string status = Issue(n, "after" + std::to_string(n));
        EXPECT_EQ(status, n == dead ? "RY" : "OK") << answers_.back();
    }
    // Not seen for 30 s: refused without trying it, naming the desk.
    ASSERT_TRUE(Eventually([&] {
        return db_.Query("select LastSeen < clock_timestamp() - interval '32 s' from T_FiasDesk "
                         "where DeskName='desk" +
                         std::to_string(dead) + "'")[0][0] == "t";
    }));
    std::this_thread::sleep_for(3s); // the holder's next look at the registry
    EXPECT_EQ(Issue(dead, "unseen"), "RY");
    EXPECT_NE(RecordField(answers_.back(), "CT").find("desk" + std::to_string(dead)),
              std::string::npos)
        << answers_.back();
    ExpectEveryCardRecorded();
}

TEST_F(FailoverTest, FrozenHolderLosesTheLinkAndSendsNothingWhenItWakes) {
    StartAll();
    ASSERT_TRUE(Linked());
    const int frozen = Holder();
    AwaitRegistry();
    EXPECT_EQ(Issue(frozen, "before"), "OK");

    const auto stopped = SteadyClock::now();
    Desk(frozen).Signal(SIGSTOP);
    ASSERT_TRUE(Eventually([&] { return AllStopped(Desk(frozen).DaemonPid()); }));
    // A request that reaches the frozen desk's link: it must not be served there.
    pms_.Send(Kr(frozen, 99, "frozen"));
    ASSERT_TRUE(Linked());
    Report("SIGSTOP", MsSince(stopped));
    const int holder = Holder();
    ASSERT_NE(holder, frozen);

    const std::string before = Desk(frozen).LogText();
    const SimState encoderBefore = Desk(frozen).Encoder();
    Desk(frozen).Signal(SIGCONT);
    const std::string lost =
        "FIAS link: lease lost; desk desk" + std::to_string(holder) + " holds the link now";
    ASSERT_TRUE(Eventually([&] {
        const std::string log = Desk(frozen).LogText();
        return log.find("FIAS link dropped: this desk does not hold the lease") !=
                   std::string::npos &&
               log.find(lost) != std::string::npos;
    })) << Desk(frozen).LogText();
    EXPECT_NE(Desk(frozen).DaemonOut().find("FIAS链路：本台已失去链路，现由desk" +
                                            std::to_string(holder) + "持有"),
              std::string::npos)
        << Desk(frozen).DaemonOut();
    // Nothing more went out from it, and the record that waited for it was
    // not served.
    const std::string after = Desk(frozen).LogText();
    EXPECT_EQ(Count(after, "FIAS out:"), Count(before, "FIAS out:"));
    EXPECT_EQ(after.find("WS99"), std::string::npos);
    EXPECT_EQ(Desk(frozen).Encoder().Calls, encoderBefore.Calls);

    // One link: no desk connects again, and the holder's link serves.
    EXPECT_FALSE(pms_.Accept(8s));
    EXPECT_EQ(Holder(), holder);
    EXPECT_EQ(Issue(frozen, "woken"), "OK");
    EXPECT_EQ(Issue(holder, "holder"), "OK");
    ExpectEveryCardRecorded();
}

// Without the failsafe, a holder that cannot reach the store serves only
// until its lease could have run out by its own watch: then the link waits,
// no other desk takes it (they cannot reach the store either), and when the
// store is back the holder renews its own take-over and serves what waited.
TEST_F(FailoverTest, StoreStoppedTheHolderStopsServingAtItsLeasesEndAndNothingChangesHands) {
    ServerBackAfterwards back;
    StartAll();
    ASSERT_TRUE(Linked());
    const int holder = Holder();
    const long long fence = Fence();
    AwaitRegistry();
    EXPECT_EQ(Issue(holder, "before"), "OK");

    Server().Stop();
    ASSERT_TRUE(Eventually([&] {
        return Desk(holder).LogText().find(
                   "FIAS link: the lease may have run out without the shared store; this desk "
                   "serves the link no more until the store answers") != std::string::npos;
    })) << Desk(holder).LogText();
    // A record now waits in the socket, unread; no other desk connects.
    const int ws = ++ws_;
    pms_.Send(Kr(holder, ws, "waited"));
    EXPECT_FALSE(pms_.Next(8s).has_value());
    EXPECT_FALSE(pms_.Accept(1s));

    Server().Start();
    ASSERT_TRUE(Eventually([&] {
        return Desk(holder).LogText().find("FIAS link: the shared store answers again") !=
               std::string::npos;
    }));
    const auto answer = pms_.Next(30s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(RecordField(*answer, "WS"), std::to_string(ws)) << *answer;
    EXPECT_EQ(RecordField(*answer, "AS"), "OK") << *answer;
    issued_.insert("waited");
    EXPECT_FALSE(pms_.Accept(3s));
    EXPECT_EQ(Holder(), holder);
    EXPECT_EQ(Fence(), fence);
    EXPECT_EQ(Issue(holder, "back"), "OK");
    ExpectEveryCardRecorded();
}

TEST_F(FailoverTest, OrderlyStopHandsTheLinkOver) {
    StartAll();
    ASSERT_TRUE(Linked());
    const int leaving = Holder();
    const long long fence = Fence();

    const auto stopping = SteadyClock::now();
    Desk(leaving).Terminate();
    pms_.Until("LE");
    pms_.Send("LE|");
    ASSERT_TRUE(Linked());
    Report("orderly stop", MsSince(stopping));
    EXPECT_EQ(Desk(leaving).WaitForExit(), 0) << Desk(leaving).DaemonErr();
    EXPECT_NE(Desk(leaving).DaemonOut().find("FIAS链路：本台已交出链路\n"), std::string::npos)
        << Desk(leaving).DaemonOut();
    const int holder = Holder();
    EXPECT_NE(holder, leaving);
    EXPECT_EQ(Fence(), fence + 1);

    // keyvane-client shows the holder and each desk.
    const RunResult status = Desk(holder).Client({"status", "--home", Desk(holder).Home()}, false);
    EXPECT_EQ(status.Status, 0) << status.Err;
    EXPECT_NE(status.Out.find("holder: desk" + std::to_string(holder) + " (take-over " +
                              std::to_string(fence + 1)),
              std::string::npos)
        << status.Out;
    for (int n = 1; n <= 3; ++n)
        EXPECT_NE(status.Out.find("desk desk" + std::to_string(n) + ": encoder " +
                                  std::to_string(n) +
                                  ", 127.0.0.1:" + std::to_string(Desk(n).Port()) + ", last seen "),
                  std::string::npos)
            << status.Out;
}

TEST_F(FailoverTest, TenTakeOversInARowEveryKeyAnsweredOnceAndRecorded) {
    StartAll();
    ASSERT_TRUE(Linked());
    AwaitRegistry();
    std::vector<long long> times;
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int dead = Holder();
        ASSERT_NE(dead, 0);
        for (int n = 1; n <= 3; ++n)
            EXPECT_EQ(Issue(n, "r" + std::to_string(round) + "a" + std::to_string(n)), "OK")
                << answers_.back();
        const auto killed = SteadyClock::now();
        Desk(dead).Kill();
        ASSERT_TRUE(Linked());
        times.push_back(MsSince(killed));
        ASSERT_NE(Holder(), dead);
        for (int n = 1; n <= 3; ++n) {
            const std::string status =
                Issue(n, "r" + std::to_string(round) + "b" + std::to_string(n));
            EXPECT_EQ(status, n == dead ? "RY" : "OK") << answers_.back();
        }
        StartDesk(dead);
    }
    // Nothing more comes: no answer went out twice.
    EXPECT_FALSE(pms_.Next(3s).has_value());
    ExpectEveryCardRecorded();

    std::sort(times.begin(), times.end());
    std::printf("take-over time after kill -9, ten in a row: median %lld ms, worst %lld ms\n",
                (times[4] + times[5]) / 2, times.back());
}

} // namespace
} // namespace keyvane::test
