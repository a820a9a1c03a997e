// The link following the lease, without sockets: when the link is made and
// dropped, when it waits, and when a link that stays down gives the lease
// up.

#include "fias/FiasLeaseFollower.h"

#include <gtest/gtest.h>

#include <string>

namespace keyvane {
namespace {

using namespace std::chrono_literals;
using Standing = LinkLease::Standing;
using Time = FiasLeaseFollower::Time;

std::string Shown(const FiasLeaseFollower::Turn& t) {
    std::string s;
    if (t.Drop)
        s += "drop ";
    if (t.GiveUp)
        s += "give-up ";
    if (t.Make)
        s += "make ";
    if (t.Wait)
        s += "wait ";
    return s.empty() ? "-" : s.substr(0, s.size() - 1);
}

const Time T0 = Time() + 1000s;

// One turn, from a follower whose link was made under take-over 7.
struct Case {
    const char* Name;
    Standing Now;
    std::int64_t Fence;
    bool Made, Alive, Stopping;
    const char* Expected;
};

TEST(FiasLeaseFollowerTest, EachWordOfTheLeaseAtOneTurn) {
    const Case cases[] = {
        {"held, alive: nothing to do", Standing::Hold, 7, true, true, false, "-"},
        {"held without the store, alive: serves on", Standing::HoldWithoutDatabase, 7, true, true,
         false, "-"},
        {"lost: dropped without a word", Standing::StandBy, 0, true, true, false, "drop"},
        {"lost and taken again meanwhile: a new link", Standing::Hold, 8, true, true, false,
         "drop make"},
        {"in doubt: waits on the link it has", Standing::Unsure, 7, true, true, false, "wait"},
        {"in doubt, stopping: the PMS's LE is not waited for", Standing::Unsure, 7, true, true,
         true, "drop wait"},
        {"held, no link: made", Standing::Hold, 7, false, false, false, "make"},
        {"held without the store, no link: none made", Standing::HoldWithoutDatabase, 7, false,
         false, false, "-"},
        {"held, stopping, no link: none made", Standing::Hold, 7, false, false, true, "-"},
        {"standing by, no link", Standing::StandBy, 0, false, false, false, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FiasLeaseFollower follower(true);
        ASSERT_EQ(Shown(follower.Follow(Standing::Hold, 7, {false, false}, false, true, T0)),
                  "make");
        EXPECT_EQ(
            Shown(follower.Follow(c.Now, c.Fence, {c.Made, c.Alive}, c.Stopping, true, T0 + 1s)),
            c.Expected);
        if (std::string(c.Expected).find("make") != std::string::npos) {
            EXPECT_EQ(follower.LinkFence(), c.Fence);
        }
    }
}

TEST(FiasLeaseFollowerTest, LinkDownWhileHeldGivesTheLeaseUpAfterDownMostWhenAnotherCanTry) {
    const FiasLeaseFollowerTimes times{15s, 35s};
    FiasLeaseFollower follower(true, times);
    const FiasLeaseFollower::Link connecting{true, false}, alive{true, true};
    ASSERT_EQ(Shown(follower.Follow(Standing::Hold, 3, {}, false, true, T0)), "make");
    // Connecting: counted from the making of the link.
    EXPECT_EQ(follower.NextDeadline(), T0 + 15s);
    EXPECT_EQ(Shown(follower.Follow(Standing::Hold, 3, connecting, false, true, T0 + 14s)), "-");
    // Alive in time: nothing counts; lost later, it counts from the loss.
    EXPECT_EQ(Shown(follower.Follow(Standing::Hold, 3, alive, false, true, T0 + 14900ms)), "-");
    EXPECT_EQ(follower.NextDeadline(), std::nullopt);
    EXPECT_EQ(Shown(follower.Follow(Standing::Hold, 3, connecting, false, true, T0 + 100s)), "-");
    EXPECT_EQ(follower.NextDeadline(), T0 + 115s);
    EXPECT_EQ(Shown(follower.Follow(Standing::Hold, 3, connecting, false, true, T0 + 114s)), "-");
    // Down for DownMost, alone: kept, asked again each second rather than at once.
    EXPECT_EQ(Shown(follower.Follow(Standing::Hold, 3, connecting, false, false, T0 + 115s)), "-");
    EXPECT_EQ(follower.NextDeadline(), T0 + 116s);
    // Another desk can try: given up, and no new link made.
    EXPECT_EQ(Shown(follower.Follow(Standing::Hold, 3, connecting, false, true, T0 + 116s)),
              "drop give-up");
    EXPECT_EQ(follower.NextDeadline(), std::nullopt);
    // The lease says StandBy from then on: nothing made.
    EXPECT_EQ(Shown(follower.Follow(Standing::StandBy, 0, {}, false, true, T0 + 117s)), "-");
}

TEST(FiasLeaseFollowerTest, NoGivingUpWhileStoppingInDoubtOrListening) {
    const FiasLeaseFollower::Link connecting{true, false};
    {
        SCOPED_TRACE("stopping");
        FiasLeaseFollower follower(true);
        follower.Follow(Standing::Hold, 3, {}, false, true, T0);
        EXPECT_EQ(Shown(follower.Follow(Standing::Hold, 3, connecting, true, true, T0 + 60s)), "-");
    }
    {
        SCOPED_TRACE("in doubt: the lease decides first");
        FiasLeaseFollower follower(true);
        follower.Follow(Standing::Hold, 3, {}, false, true, T0);
        EXPECT_EQ(Shown(follower.Follow(Standing::Unsure, 3, connecting, false, true, T0 + 60s)),
                  "wait");
    }
    {
        SCOPED_TRACE("listening: a PMS that has not connected says nothing of the path");
        FiasLeaseFollower follower(false);
        follower.Follow(Standing::Hold, 3, {}, false, true, T0);
        EXPECT_EQ(follower.NextDeadline(), std::nullopt);
        EXPECT_EQ(Shown(follower.Follow(Standing::Hold, 3, connecting, false, true, T0 + 60s)),
                  "-");
    }
}

} // namespace
} // namespace keyvane
