/*
 * Tests JobThread, which runs queued jobs on a thread of its own. TryRun refuses a job once the
 * bound is full, and a bound of 0 takes every job. Current gives the id of the job that is
 * running. The function a job returns runs after the job, once its slot is free. Queued jobs
 * finish before the thread ends, and each job runs under the PeerScope of the code that gave it.
 */
#include "common/JobThread.h"
#include "common/PeerScope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace keyvane {
namespace {

// A job that runs until it is let go.
struct HeldJob {
    // Each promise can be set only once, so a HeldJob serves exactly one job.
    std::promise<void> started, release;
    JobThread::Job Job(std::function<void()> then = {}) {
        return [this, then] {
            started.set_value();
            release.get_future().wait();
            return then;
        };
    }
};

TEST(JobThread, TakesNoMoreThanItsBoundAndTellsWhichItRuns) {
    // With a bound of 1, held job 7 fills it and 99 is refused; with 3, jobs 7, 11 and 12 fill it.
    for (const std::size_t most : {1u, 3u}) {
        HeldJob held; // outlives the thread that runs it
        JobThread thread(most);
        ASSERT_TRUE(thread.TryRun(7, held.Job()));
        held.started.get_future().wait();
        EXPECT_EQ(thread.Current(), 7u);
        for (std::size_t i = 1; i < most; ++i)
            EXPECT_TRUE(thread.TryRun(10 + i, [] { return std::function<void()>(); })) << most;
        EXPECT_FALSE(thread.TryRun(99, [] { return std::function<void()>(); })) << most;
        // Let go before the thread's end, which waits for the jobs it has queued, as the next test
        // shows.
        held.release.set_value();
    }
}

TEST(JobThread, UnboundedTakesEveryJobAndDoesThemAllBeforeItEnds) {
    std::atomic<int> done{0};
    std::vector<int> order;
    {
        HeldJob held;
        JobThread thread(0);
        ASSERT_TRUE(thread.TryRun(0, held.Job()));
        for (int i = 1; i <= 100; ++i)
            ASSERT_TRUE(thread.TryRun(static_cast<std::uint64_t>(i), [&, i] {
                // Only the job thread writes to order, and it is read after the thread is gone, so
                // the vector needs no lock.
                order.push_back(i);
                return std::function<void()>([&] { ++done; });
            }));
        held.release.set_value();
    }
    EXPECT_EQ(done.load(), 100);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i + 1);
}

TEST(JobThread, WhatAJobHandsOnFindsTheThreadFree) {
    std::promise<bool> takenAgain;
    HeldJob held;
    JobThread thread(1);
    // With a bound of 1, this TryRun succeeds only if job 1 has left its slot before its handed-on
    // function runs.
    ASSERT_TRUE(thread.TryRun(1, held.Job([&] {
        // The caller's next request, made on hearing the outcome.
        takenAgain.set_value(thread.TryRun(2, [] { return std::function<void()>(); }));
    })));
    held.release.set_value();
    EXPECT_TRUE(takenAgain.get_future().get());
}

} // namespace
} // namespace keyvane

namespace keyvane {
namespace {

// A job, and what it hands on, run under the peer of the thread that gave
// it; the thread's own peer is back afterwards, and scopes nest.
TEST(JobThread, AJobServesThePeerOfItsGiver) {
    std::promise<std::pair<std::string, std::string>> seen;
    std::promise<std::string> between;
    {
        JobThread thread(0);
        {
            const PeerScope outer("HTTP客户端 10.0.0.1");
            {
                const PeerScope inner("HTTP客户端 10.0.0.2");
                EXPECT_EQ(PeerScope::Current(), "HTTP客户端 10.0.0.2");
                ASSERT_TRUE(thread.TryRun(1, [&] {
                    const std::string job = PeerScope::Current();
                    return std::function<void()>([&, job] {
                        seen.set_value({job, PeerScope::Current()});
                    });
                }));
            }
            EXPECT_EQ(PeerScope::Current(), "HTTP客户端 10.0.0.1");
        }
        EXPECT_EQ(PeerScope::Current(), "");
        // Runs on the same thread as job 1 with no scope set, so a peer that stayed behind after
        // job 1 would show here.
        ASSERT_TRUE(thread.TryRun(2, [&] {
            between.set_value(PeerScope::Current());
            return std::function<void()>();
        }));
    }
    EXPECT_EQ(seen.get_future().get(),
              (std::pair<std::string, std::string>("HTTP客户端 10.0.0.2", "HTTP客户端 10.0.0.2")));
    EXPECT_EQ(between.get_future().get(), "") << "the job before left its peer behind";
}

} // namespace
} // namespace keyvane
