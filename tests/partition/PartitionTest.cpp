// Three real keyvaned desks of this build, PostgreSQL and a PMS, each in a
// network namespace of the test's own, joined through a router whose
// nftables cut any pair of hosts: the holder cut from the store only, from
// the PMS only, from both for a while, the store stopped, and the holder
// frozen during a card. Each fault is its own test with its own cluster,
// so that ctest runs them side by side. After each, a checker reads the
// PMS's log, the lease's history in the store, the encoders' journals and
// the desks' logs. The timings are printed; the bounds asserted are the
// fail-over's own (the lease's term, its contest, the link's time down)
// with wide margins, so that a busy machine does not fail them.

#include "PartitionChecker.h"
#include "PartitionNetwork.h"
#include "PartitionPms.h"

#include "fias/FiasLeaseFollower.h"
#include "fias/FiasTransport.h"
#include "fias/LinkLease.h"
#include "support/DaemonHome.h"
#include "support/Eventually.h"
#include "support/PostgresServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace keyvane::test {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

constexpr std::uint16_t PmsPort = 5010;
constexpr int Desks = 3;

// The fail-over's own figures, with the defaults that the desks run with.
const LinkLeaseTimes Lease{};
const FiasLeaseFollowerTimes Follower{};
const FiasTransportTimes Transport{};
// A take-over: the lease runs out, is contested, taken at a look, and the
// link made; the margin is for a busy machine, not the figure.
const Ms TakeOverBound =
    Lease.Term + Lease.ContestWait + 2 * Lease.Look + Transport.ConnectWithin + Ms(20000);
// A holder cut from the PMS: the dead path noticed (keepalive, 11 s), the
// link down for DownMost (an attempt may take ConnectWithin), then a
// take-over by a look and a connection.
const Ms PmsCutBound =
    Ms(11000) + Follower.DownMost + 2 * Transport.ConnectWithin + Lease.Look + Ms(25000);
// How long a holder cut from the store may go on answering: its lease's
// term from its last renewal, at most; what is on the way then comes at once.
const Ms CutOffServesAtMost = Lease.Term + Ms(1500);

std::int64_t WallMs() {
    return std::chrono::duration_cast<Ms>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Seconds(std::int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
    return text;
}

std::string Host(int desk) {
    return "desk" + std::to_string(desk);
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
        return false;
    }
    return true;
}

class PartitionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = PartitionNetwork::Unavailable())
            GTEST_SKIP() << "no partition test here: " << *why;
    }

    ~PartitionTest() override {
        // Whatever the test left cut or frozen, so that every desk stops in order.
        if (net_)
            net_->HealAll();
        for (const auto& desk : desks_)
            if (desk->Running())
                desk->Signal(SIGCONT);
    }

    void StartCluster(PartitionPms::Mode mode) {
        net_ = std::make_unique<PartitionNetwork>(
            std::vector<std::string>{"desk1", "desk2", "desk3", "pg", "pms"});
        pg_ = std::make_unique<PostgresServer>(PostgresServer::Options{
            .ListenAddress = net_->Address("pg"), .RunUnder = net_->RunIn("pg")});
        pg_->CreateDatabase("hotel");
        pms_ = std::make_unique<PartitionPms>(net_->NamespacePath("pms"), net_->Address("pms"),
                                              PmsPort, mode, Desks);
        const std::string store =
            "host=" + net_->Address("pg") +
            " port=5432 user=keyvane dbname=hotel passfile=" + pg_->PassFile() +
            " sslmode=verify-full sslrootcert=" + pg_->CaFile();
        for (int n = 1; n <= Desks; ++n) {
            desks_.push_back(std::make_unique<DaemonHome>(
                DaemonHome::Settings{.LatencyMs = 100,
                                     .OptionLines = "RecordStore=" + store + "\r\n",
                                     .RunUnder = net_->RunIn(Host(n))}));
            DaemonHome& desk = *desks_.back();
            std::string ini = ReadFile(desk.File("Option.ini"));
            // The other desks reach this one's door-lock port.
            ini.insert(ini.find("[DoorlockOption]"), "AllowedClients=10.99.0.0/16\r\n");
            WriteFile(desk.File("Option.ini"),
                      ini + "[FiasOption]\r\nPmsAddress=" + net_->Address("pms") + ":" +
                          std::to_string(PmsPort) + "\r\nEncoderId=" + std::to_string(n) +
                          "\r\nDeskName=" + Host(n) + "\r\nDeskAddress=" + net_->Address(Host(n)) +
                          ":" + std::to_string(desk.Port()) + "\r\n");
            desk.Launch();
        }
        // Every desk registered and a holder named; then the lease's history
        // from here on, its row as it is now first.
        ASSERT_TRUE(Eventually([&] {
            try {
                return Rows("select count(*) from T_FiasDesk")[0][0] == std::to_string(Desks) &&
                       Holder() != 0;
            } catch (const std::exception&) {
                return false; // the tables are not made yet
            }
        })) << Logs();
        // The log's table named with its schema: the lease is written by
        // functions whose search path is the system's alone.
        pg_->Exec("hotel",
                  "create table kvpart_lease(AtMs bigint, Holder text, Fence bigint, ExpiresMs "
                  "bigint);"
                  "create function kvpart_lease_log() returns trigger language plpgsql as $$ "
                  "begin insert into public.kvpart_lease values(" +
                      EpochMs("clock_timestamp()") + ", new.Holder, new.Fence, " +
                      EpochMs("new.ExpiresAt") +
                      "); return new; end $$;"
                      "begin; lock table T_FiasLease in exclusive mode;"
                      "create trigger kvpart_lease after insert or update on T_FiasLease for each "
                      "row execute function kvpart_lease_log();"
                      "insert into kvpart_lease select " +
                      EpochMs("clock_timestamp()") + ", Holder, Fence, " + EpochMs("ExpiresAt") +
                      " from T_FiasLease; commit;");
        // Traffic until every encoder has written a card.
        pms_->Traffic(true);
        ASSERT_TRUE(Eventually([&] {
            for (int n = 1; n <= Desks; ++n)
                if (!std::filesystem::exists(desks_[n - 1]->EncoderJournal()))
                    return false;
            return true;
        })) << Logs();
        std::this_thread::sleep_for(2s);
    }

    static std::string EpochMs(const std::string& time) {
        return "floor(extract(epoch from " + time + ") * 1000)::bigint";
    }

    std::vector<std::vector<std::string>> Rows(const std::string& sql) const {
        return pg_->Rows("hotel", sql);
    }

    // The desk that the store names as the holder (0: none).
    int Holder() const {
        const auto rows = Rows("select Holder from T_FiasLease where Holder <> ''");
        return rows.empty() ? 0 : std::stoi(rows[0][0].substr(4));
    }

    DaemonHome& Desk(int n) { return *desks_[static_cast<std::size_t>(n - 1)]; }

    std::string Logs() const {
        std::string all;
        for (std::size_t n = 0; n < desks_.size(); ++n)
            all += "\n--- desk" + std::to_string(n + 1) + "\n" + desks_[n]->LogText();
        return all;
    }

    // The traffic stopped and every answer in; then the checker.
    PartitionChecker Check() {
        pms_->Traffic(false);
        std::this_thread::sleep_for(PartitionPms::Patience);
        std::vector<LeaseState> lease;
        for (const auto& row : Rows("select AtMs, Holder, Fence, ExpiresMs from kvpart_lease"))
            lease.push_back({std::stoll(row[0]), row[1], std::stoll(row[2]), std::stoll(row[3])});
        std::vector<CardWritten> cards;
        std::map<int, std::string> logs;
        for (int n = 1; n <= Desks; ++n) {
            std::ifstream journal(Desk(n).EncoderJournal());
            CardWritten card;
            card.Desk = n;
            while (journal >> card.StartMs >> card.EndMs >> card.Room)
                cards.push_back(card);
            logs[n] = Desk(n).LogText();
        }
        PartitionChecker checker(pms_->Events(), std::move(lease), std::move(cards),
                                 std::move(logs));
        const auto expectNone = [&](const char* what, const std::vector<std::string>& found) {
            std::string lines;
            for (const auto& line : found)
                lines += "\n  " + line;
            EXPECT_TRUE(found.empty()) << what << ":" << lines << Logs();
        };
        expectNone("two links answering", checker.TwoLinksAnswering());
        expectNone("answers not once on their connection", checker.AnsweredOnceOnItsConnection());
        expectNone("cards without the lease", checker.CardsUnderTheLease());
        std::printf("partition, checked: %s\n", checker.Summary().c_str());
        return checker;
    }

    void Report(const std::string& fault, const std::string& what) {
        std::printf("partition, %s: %s\n", fault.c_str(), what.c_str());
        std::fflush(stdout);
    }

    // The holder cut from the store alone for `cut`: another desk takes the
    // link, and the cut-off one has stopped answering before.
    void StoreCutOnly(PartitionPms::Mode mode, const std::string& fault) {
        StartCluster(mode);
        const int holder = Holder();
        ASSERT_NE(holder, 0);
        const std::int64_t cutAt = WallMs();
        net_->Cut(Host(holder), "pg");
        std::this_thread::sleep_for(25s);
        const std::int64_t healAt = WallMs();
        net_->Heal(Host(holder), "pg");
        std::this_thread::sleep_for(10s);
        const PartitionChecker checker = Check();

        const auto other = checker.FirstAnswerAfter(cutAt, 0, holder);
        ASSERT_TRUE(other.has_value()) << "no other desk took the link" << Logs();
        EXPECT_LE(*other - cutAt, TakeOverBound.count());
        const auto last = checker.LastAnswerFrom(holder, cutAt);
        const std::int64_t served = last ? *last - cutAt : 0;
        EXPECT_LE(served, CutOffServesAtMost.count());
        EXPECT_EQ(checker.AnswersFrom(holder, *other, healAt + 10000), 0);
        Report(fault, "holder desk" + std::to_string(holder) + " cut from the store served " +
                          Seconds(served) + " more; another desk answered " +
                          Seconds(*other - cutAt) + " after the cut");
    }

    // The holder cut from the store and the PMS for `cut`.
    void CutFromBoth(Ms cut, const std::string& fault) {
        StartCluster(PartitionPms::Mode::OneAtATime);
        const int holder = Holder();
        ASSERT_NE(holder, 0);
        const std::int64_t cutAt = WallMs();
        net_->Cut(Host(holder), "pg");
        net_->Cut(Host(holder), "pms");
        std::this_thread::sleep_for(cut);
        const std::int64_t healAt = WallMs();
        net_->HealAll();
        std::this_thread::sleep_for(15s);
        const PartitionChecker checker = Check();

        // Back within the bound, from the heal when the holder kept it,
        // from the cut when another desk took it.
        const auto back = checker.FirstAnswerAfter(cutAt + cut.count() / 2);
        ASSERT_TRUE(back.has_value()) << Logs();
        const int after = checker.HolderAt(healAt + 14000);
        if (after == holder) {
            EXPECT_LE(*back - healAt, TakeOverBound.count());
        } else {
            EXPECT_LE(*back - cutAt, TakeOverBound.count());
        }
        if (cut <= 2s) { // well within the term: the holder keeps it
            EXPECT_EQ(after, holder);
        }
        if (cut >= Lease.Term + Lease.ContestWait + 2 * Lease.Look + 5s) {
            EXPECT_NE(after, holder);
        }
        Report(fault, "holder desk" + std::to_string(holder) + " then desk" +
                          std::to_string(after) + "; the link back " + Seconds(*back - healAt) +
                          " after the heal (" + Seconds(*back - cutAt) + " after the cut)");
    }

    std::unique_ptr<PartitionNetwork> net_;
    std::unique_ptr<PostgresServer> pg_;
    std::unique_ptr<PartitionPms> pms_;
    std::vector<std::unique_ptr<DaemonHome>> desks_;
};

TEST_F(PartitionTest, HolderCutFromTheStoreOnlyPmsKeepingEveryConnection) {
    StoreCutOnly(PartitionPms::Mode::KeepEvery, "store cut, PMS keeping every connection");
}

TEST_F(PartitionTest, HolderCutFromTheStoreOnlyPmsTakingOneConnectionAtATime) {
    StoreCutOnly(PartitionPms::Mode::OneAtATime, "store cut, PMS taking one at a time");
}

TEST_F(PartitionTest, HolderCutFromThePmsOnly) {
    StartCluster(PartitionPms::Mode::OneAtATime);
    const int holder = Holder();
    ASSERT_NE(holder, 0);
    const std::int64_t cutAt = WallMs();
    net_->Cut(Host(holder), "pms");
    ASSERT_TRUE(Eventually([&] { return Holder() != holder && Holder() != 0; }, PmsCutBound))
        << Logs();
    std::this_thread::sleep_for(10s);
    const std::int64_t healAt = WallMs();
    net_->Heal(Host(holder), "pms");
    std::this_thread::sleep_for(10s);
    const PartitionChecker checker = Check();

    const auto other = checker.FirstAnswerAfter(cutAt, 0, holder);
    ASSERT_TRUE(other.has_value()) << Logs();
    EXPECT_LE(*other - cutAt, PmsCutBound.count());
    EXPECT_NE(Desk(holder).LogText().find("FIAS link: no link to the PMS for 15 s; this desk "
                                          "gives the link up"),
              std::string::npos)
        << Desk(holder).LogText();
    // Once healed, the one that gave up stays a candidate: one link.
    EXPECT_EQ(checker.AnswersFrom(holder, healAt, healAt + 20000), 0);
    Report("PMS cut", "holder desk" + std::to_string(holder) + " gave up; desk" +
                          std::to_string(checker.HolderAt(*other)) + " answered " +
                          Seconds(*other - cutAt) + " after the cut");
}

TEST_F(PartitionTest, HolderCutFromBothFor2s) {
    CutFromBoth(2s, "cut from both for 2 s");
}

TEST_F(PartitionTest, HolderCutFromBothFor7s) {
    CutFromBoth(7s, "cut from both for 7 s");
}

TEST_F(PartitionTest, HolderCutFromBothFor20s) {
    CutFromBoth(20s, "cut from both for 20 s");
}

// Every desk cut from the store, the desks reaching each other and the
// PMS: the link must keep serving. That needs the failsafe, every other
// desk acknowledging the holder over the desks' own channel.
TEST_F(PartitionTest, StoreStoppedTheLinkKeepsServingWhileTheDesksSeeEachOther) {
    GTEST_SKIP() << "needs the failsafe: the holder serving on without the store while every "
                    "other desk acknowledges it over the desks' mutual-TLS link, not built yet";
    StartCluster(PartitionPms::Mode::OneAtATime);
    const int holder = Holder();
    const std::int64_t stopAt = WallMs();
    pg_->Stop();
    std::this_thread::sleep_for(30s);
    pg_->Start();
    std::this_thread::sleep_for(10s);
    const PartitionChecker checker = Check();
    // Answered all along, by the one holder.
    for (std::int64_t from = stopAt; from < stopAt + 30000; from += 5000)
        EXPECT_GT(checker.AnswersFrom(holder, from, from + 5000), 0) << from - stopAt;
    EXPECT_EQ(checker.FirstAnswerAfter(stopAt, 0, holder), std::nullopt);
}

// The holder frozen 0.2 s after a KR for its own encoder, woken after the
// others took over: the card must not be written once the lease is gone.
TEST_F(PartitionTest, HolderFrozenDuringACard) {
    StartCluster(PartitionPms::Mode::OneAtATime);
    const int holder = Holder();
    ASSERT_NE(holder, 0);
    pms_->Traffic(false);
    std::this_thread::sleep_for(PartitionPms::Patience);
    const auto asked = pms_->AskNext(holder, 5s);
    ASSERT_TRUE(asked.has_value());
    std::this_thread::sleep_for(200ms);
    const std::int64_t frozenAt = WallMs();
    Desk(holder).Signal(SIGSTOP);
    ASSERT_TRUE(Eventually([&] { return AllStopped(Desk(holder).DaemonPid()); }));
    pms_->Traffic(true);
    ASSERT_TRUE(Eventually([&] { return Holder() != holder && Holder() != 0; }, TakeOverBound));
    std::this_thread::sleep_for(3s);
    Desk(holder).Signal(SIGCONT);
    std::this_thread::sleep_for(10s);
    const PartitionChecker checker = Check();

    const auto other = checker.FirstAnswerAfter(frozenAt, 0, holder);
    ASSERT_TRUE(other.has_value()) << Logs();
    EXPECT_LE(*other - frozenAt, TakeOverBound.count());
    // The card asked for before the freeze: written before it, or not at all.
    std::string card = "its card not written";
    std::ifstream journal(Desk(holder).EncoderJournal());
    std::int64_t start = 0, end = 0;
    std::string room;
    while (journal >> start >> end >> room)
        if (room == PartitionPms::RoomOf(*asked))
            card = "its card begun " + Seconds(start - frozenAt) + " after the freeze";
    Report("SIGSTOP during a card", "holder desk" + std::to_string(holder) + " frozen, " + card +
                                        "; desk" + std::to_string(checker.HolderAt(*other)) +
                                        " answered " + Seconds(*other - frozenAt) +
                                        " after the freeze");
}

} // namespace
} // namespace keyvane::test
