// The FIAS link's lease and the desks' registry against a real PostgreSQL
// server, with short timings: one holder at a time, the fencing number
// growing with each take-over, an expired lease contested by the database's
// clock, the holder's own doubt when its renewal is overdue, and the store
// stopped and started without the lease changing hands.

#include "PostgresTestEnv.h"
#include "support/Eventually.h"

#include "fias/LinkLease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keyvane::test {
namespace {

using namespace std::chrono_literals;
using Standing = LinkLease::Standing;

LinkLeaseTimes Quick() {
    LinkLeaseTimes t;
    t.Term = 1500ms;
    t.Renew = 300ms;
    t.Look = 200ms;
    t.ContestWait = 600ms;
    t.Margin = 300ms;
    t.Limits = {1000ms, 1000ms};
    return t;
}

// One desk's lease and the lines it reported.
class Desk {
  public:
    Desk(const Database& db, const std::string& name, int encoder, LinkLeaseTimes times = Quick(),
         LinkLease::WallClock wallClock = std::chrono::system_clock::now)
        : lease_(db.Text, LinkDesk{name, encoder, "127.0.0.1:" + std::to_string(9000 + encoder)},
                 times, std::move(wallClock)) {}
    void Start() {
        lease_.Start(
            [this](const std::string& line, const std::string& shown) {
                std::lock_guard lock(mutex_);
                lines_ += line + "\n";
                shown_ += shown + "\n";
            },
            [] {});
    }
    LinkLease& Lease() { return lease_; }
    std::string Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool Said(const std::string& line) const { return Lines().find(line) != std::string::npos; }
    // What the front desk's window showed.
    std::string Shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    bool Showed(const std::string& line) const { return Shown().find(line) != std::string::npos; }
    int TimesSaid(const std::string& line) const {
        const std::string lines = Lines();
        int n = 0;
        for (auto at = lines.find(line); at != std::string::npos; at = lines.find(line, at + 1))
            ++n;
        return n;
    }

  private:
    mutable std::mutex mutex_;
    std::string lines_, shown_;
    LinkLease lease_;
};

// The desks that hold the lease now.
std::vector<Desk*> Holders(const std::vector<Desk*>& desks) {
    std::vector<Desk*> holding;
    for (Desk* d : desks)
        if (d->Lease().Now() == Standing::Hold)
            holding.push_back(d);
    return holding;
}

std::string LeaseRow(const Database& db) {
    const Rows rows = db.Query("select Holder, Fence from T_FiasLease");
    return rows.empty() ? "" : rows[0][0] + "/" + rows[0][1];
}

TEST(LinkLeaseTest, OneDeskHoldsAndEachHandOverGrowsTheFencingNumber) {
    Database db;
    Desk a(db, "A", 1), b(db, "B", 2), c(db, "C", 3);
    const std::vector<Desk*> all{&a, &b, &c};
    for (Desk* d : all)
        d->Start();
    ASSERT_TRUE(Eventually([&] { return Holders(all).size() == 1; }));
    Desk* first = Holders(all)[0];
    EXPECT_EQ(first->Lease().Fence(), 1);
    EXPECT_TRUE(first->Said("FIAS link: this desk (" + first->Lease().DeskName() +
                            ") holds the link now (take-over 1)"))
        << first->Lines();
    EXPECT_TRUE(
        first->Showed("FIAS链路：本台（" + first->Lease().DeskName() + "）已接管链路（第1次接管）"))
        << first->Shown();
    // For a while of renewals and looks: never a second holder, and the
    // others name the one.
    for (int i = 0; i < 40; ++i) {
        ASSERT_LE(Holders(all).size(), 1u);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(Holders(all), std::vector<Desk*>{first});
    for (Desk* d : all) {
        if (d == first)
            continue;
        EXPECT_EQ(d->Lease().Now(), Standing::StandBy);
        EXPECT_EQ(d->Lease().Fence(), 0);
        EXPECT_EQ(d->Lease().Holder(), first->Lease().DeskName());
        EXPECT_TRUE(d->Said("FIAS link: standing by; desk " + first->Lease().DeskName() +
                            " holds the link"))
            << d->Lines();
    }

    // Given up in order, taken by the next at its next look; then once more.
    std::vector<Desk*> left = all;
    for (const std::int64_t fence : {2, 3}) {
        Desk* holder = Holders(left)[0];
        holder->Lease().Stop();
        EXPECT_TRUE(holder->Said("FIAS link: this desk gives the link up\n")) << holder->Lines();
        EXPECT_EQ(holder->Lease().Now(), Standing::StandBy);
        std::erase(left, holder);
        ASSERT_TRUE(Eventually([&] { return Holders(left).size() == 1; }));
        EXPECT_EQ(Holders(left)[0]->Lease().Fence(), fence);
        EXPECT_EQ(LeaseRow(db), Holders(left)[0]->Lease().DeskName() + "/" + std::to_string(fence));
    }
}

TEST(LinkLeaseTest, ExpiredLeaseIsTakenOnlyAfterItsContestByTheDatabasesClock) {
    Database db;
    {
        Desk a(db, "A", 1);
        a.Start();
        ASSERT_TRUE(Eventually([&] { return a.Lease().Now() == Standing::Hold; }));
    }
    // A holder that died: its lease runs out by the database's clock.
    db.Query("update T_FiasLease set Holder='ghost', Fence=41,"
             " ExpiresAt=clock_timestamp() + interval '2 s' returning 1");
    Desk b(db, "B", 2);
    b.Start();
    bool sawGhostValid = false;
    for (;;) {
        const Rows valid = db.Query("select clock_timestamp() < ExpiresAt from T_FiasLease");
        if (valid[0][0] != "t")
            break;
        sawGhostValid = true;
        ASSERT_EQ(b.Lease().Now(), Standing::StandBy);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(sawGhostValid);
    EXPECT_EQ(b.Lease().Holder(), "ghost");
    EXPECT_TRUE(b.Said("FIAS link: standing by; desk ghost holds the link")) << b.Lines();
    ASSERT_TRUE(Eventually([&] { return b.Lease().Now() == Standing::Hold; }));
    EXPECT_EQ(b.Lease().Fence(), 42);
    EXPECT_TRUE(b.Said("FIAS link: this desk (B) holds the link now (take-over 42)")) << b.Lines();
}

TEST(LinkLeaseTest, HolderWhoseRenewalIsOverdueDoubtsUntilTheStoreAnswers) {
    Database db;
    ServerBackAfterwards back;
    // Statements may take longer than the holder's lease lasts.
    LinkLeaseTimes slow = Quick();
    slow.Limits = {5000ms, 5000ms};
    Desk a(db, "A", 1, slow), b(db, "B", 2, slow);
    a.Start();
    ASSERT_TRUE(Eventually([&] { return a.Lease().Now() == Standing::Hold; }));
    b.Start();
    ASSERT_TRUE(Eventually([&] { return b.Lease().Holder() == "A"; }));

    // The store hangs in the middle of a renewal: once the lease may have
    // run out, the holder no longer counts on it, before any answer.
    Server().Pause();
    ASSERT_TRUE(Eventually([&] { return a.Lease().Now() == Standing::Unsure; }, 10s));
    EXPECT_EQ(b.Lease().Now(), Standing::StandBy);
    Server().Resume();
    // Its word decides: one desk holds the link.
    ASSERT_TRUE(Eventually([&] {
        const auto holders = Holders({&a, &b});
        return holders.size() == 1 && a.Lease().Now() != Standing::Unsure;
    }));
    EXPECT_EQ(LeaseRow(db), Holders({&a, &b})[0]->Lease().DeskName() + "/" +
                                std::to_string(Holders({&a, &b})[0]->Lease().Fence()));
}

TEST(LinkLeaseTest, StoreStoppedHolderServesUntilItsLeaseCouldRunOutAndRenewsWhenItIsBack) {
    Database db;
    ServerBackAfterwards back;
    // A term long enough that the renewal's failure comes well within it.
    LinkLeaseTimes times = Quick();
    times.Term = 4000ms;
    Desk a(db, "A", 1, times), b(db, "B", 2, times);
    a.Start();
    ASSERT_TRUE(Eventually([&] { return a.Lease().Now() == Standing::Hold; }));
    b.Start();
    ASSERT_TRUE(Eventually([&] { return b.Lease().Holder() == "A"; }));

    Server().Stop();
    ASSERT_TRUE(Eventually([&] { return a.Said("FIAS link: the shared store does not answer ("); }))
        << a.Lines();
    // Until its own watch says the lease could have run out, it serves;
    // then, with no failsafe, it does not, before anyone could take it.
    EXPECT_TRUE(a.Said("); this desk keeps the link until its lease could run out\n")) << a.Lines();
    EXPECT_TRUE(a.Showed("）；本台在租约可能到期前继续持有链路\n")) << a.Shown();
    EXPECT_TRUE(a.Lease().MayServe());
    ASSERT_TRUE(Eventually([&] { return !a.Lease().MayServe(); }, 8s));
    EXPECT_EQ(a.Lease().Now(), Standing::Unsure);
    // Said by the lease's thread at its next look.
    EXPECT_TRUE(Eventually([&] {
        return a.Said("FIAS link: the lease may have run out without the shared store; this "
                      "desk serves the link no more until the store answers\n");
    })) << a.Lines();
    EXPECT_TRUE(
        a.Showed("FIAS链路：共享数据库无应答，租约可能已到期，本台暂停链路，等待数据库恢复\n"))
        << a.Shown();
    ASSERT_TRUE(Eventually([&] { return b.Said("); standing by\n"); })) << b.Lines();
    std::this_thread::sleep_for(times.Term * 2);
    EXPECT_EQ(a.Lease().Now(), Standing::Unsure);
    EXPECT_EQ(b.Lease().Now(), Standing::StandBy);

    // Back after a restart, the expired lease is the holder's to renew.
    Server().Start();
    ASSERT_TRUE(Eventually([&] { return a.Lease().Now() == Standing::Hold; }));
    EXPECT_TRUE(a.Lease().MayServe());
    EXPECT_TRUE(a.Said("FIAS link: the shared store answers again\n")) << a.Lines();
    EXPECT_TRUE(a.Showed("FIAS链路：共享数据库已恢复应答\n")) << a.Shown();
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(b.Lease().Now(), Standing::StandBy);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(a.Lease().Fence(), 1);
    EXPECT_EQ(LeaseRow(db), "A/1");
}

TEST(LinkLeaseTest, RegistryTellsEachDeskTheOthersEncodersAndWhenTheyWereSeen) {
    Database db;
    Desk a(db, "A", 1), b(db, "B", 2);
    a.Start();
    b.Start();
    ASSERT_TRUE(Eventually([&] { return a.Lease().DeskOfEncoder(2).has_value(); }));
    const LinkDesk seen = *a.Lease().DeskOfEncoder(2);
    EXPECT_EQ(seen.Name, "B");
    EXPECT_EQ(seen.Address, "127.0.0.1:9002");
    EXPECT_LT(seen.Unseen, 5s);
    EXPECT_FALSE(a.Lease().DeskOfEncoder(1)) << "its own encoder is not another desk's";
    EXPECT_FALSE(a.Lease().DeskOfEncoder(3));

    // A desk that went: how long ago grows, by the database's clock.
    b.Lease().Stop();
    ASSERT_TRUE(Eventually([&] { return a.Lease().DeskOfEncoder(2)->Unseen > 1500ms; }));

    // Whichever held it, A holds it now, and a look from outside says so.
    ASSERT_TRUE(Eventually([&] { return a.Lease().Now() == Standing::Hold; }));
    const LinkLeaseView view = LinkLease::Read(db.Text, {2000ms, 2000ms});
    EXPECT_EQ(view.Holder, "A");
    EXPECT_EQ(view.Fence, a.Lease().Fence());
    EXPECT_GT(view.ExpiresIn, 0ms);
    ASSERT_EQ(view.Desks.size(), 2u);
    EXPECT_EQ(view.Desks[0].Name, "A");
    EXPECT_EQ(view.Desks[0].EncoderId, 1);
    EXPECT_EQ(view.Desks[1].Name, "B");
    EXPECT_GT(view.Desks[1].Unseen, 1500ms);
}

TEST(LinkLeaseTest, GivenUpTheLeaseGoesToAnotherAndTheGiverIsNoCandidateForItsWait) {
    Database db;
    Desk a(db, "A", 1);
    a.Start();
    ASSERT_TRUE(Eventually([&] { return a.Lease().Now() == Standing::Hold; }));
    EXPECT_FALSE(a.Lease().AnotherCandidate(5s)) << "alone, there is nobody to hand it to";
    Desk b(db, "B", 2);
    b.Start();
    ASSERT_TRUE(Eventually([&] { return a.Lease().AnotherCandidate(5s); }));

    const auto gaveUp = std::chrono::steady_clock::now();
    constexpr auto wait = 4s;
    a.Lease().GiveUp(wait);
    // At once, before the store has heard it: nothing more is served.
    EXPECT_EQ(a.Lease().Now(), Standing::StandBy);
    EXPECT_FALSE(a.Lease().MayServe());
    ASSERT_TRUE(Eventually([&] { return b.Lease().Now() == Standing::Hold; }));
    EXPECT_EQ(b.Lease().Fence(), 2);
    EXPECT_TRUE(a.Said("FIAS link: this desk gives the link up\n")) << a.Lines();

    // B goes too: the lease lies free, and A does not take it before its wait is over.
    b.Lease().Stop();
    while (std::chrono::steady_clock::now() < gaveUp + wait - 500ms) {
        ASSERT_EQ(a.Lease().Now(), Standing::StandBy);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(Eventually([&] { return a.Lease().Now() == Standing::Hold; }));
    EXPECT_EQ(a.Lease().Fence(), 3);
    EXPECT_GE(std::chrono::steady_clock::now() - gaveUp, wait);
}

TEST(LinkLeaseTest, ClockDifferenceBeyondTheLimitIsSaidWhenItBeginsAndWhenItEndsNotAtEachLook) {
    Database db;
    std::atomic<std::int64_t> aheadMs{3600 * 1000};
    Desk a(db, "A", 1, Quick(), [&] {
        return std::chrono::system_clock::now() + std::chrono::milliseconds(aheadMs.load());
    });
    a.Start();
    const std::string ahead = "FIAS link: this desk's clock is 3600 s ahead of the shared store's; "
                              "cards take their times from this desk's clock\n";
    ASSERT_TRUE(Eventually([&] { return a.Said(ahead); })) << a.Lines();
    EXPECT_TRUE(a.Showed("FIAS链路：本机时钟比共享数据库快3600秒，请校准时钟\n")) << a.Shown();
    ASSERT_TRUE(a.Lease().ClockOffset().has_value());
    EXPECT_NEAR(static_cast<double>(a.Lease().ClockOffset()->count()), 3600e3, 2000);
    std::this_thread::sleep_for(Quick().Renew * 5); // several looks
    EXPECT_EQ(a.TimesSaid("FIAS link: this desk's clock is"), 1) << a.Lines();

    // Set right: said once; a small difference is not said.
    const std::string agrees =
        "FIAS link: this desk's clock agrees with the shared store's again\n";
    aheadMs = 5000;
    ASSERT_TRUE(Eventually([&] { return a.Said(agrees); })) << a.Lines();
    EXPECT_TRUE(a.Showed("FIAS链路：本机时钟已与共享数据库一致\n")) << a.Shown();
    std::this_thread::sleep_for(Quick().Renew * 5);
    EXPECT_EQ(a.TimesSaid(agrees), 1) << a.Lines();
    EXPECT_NEAR(static_cast<double>(a.Lease().ClockOffset()->count()), 5000, 2000);

    // Behind is said as behind.
    aheadMs = -45 * 1000;
    ASSERT_TRUE(Eventually([&] {
        return a.Said("FIAS link: this desk's clock is 45 s behind the shared store's");
    })) << a.Lines();
    EXPECT_TRUE(a.Showed("FIAS链路：本机时钟比共享数据库慢45秒，请校准时钟\n")) << a.Shown();
}

} // namespace
} // namespace keyvane::test
