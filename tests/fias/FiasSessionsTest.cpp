// The listening link's sessions: a newer connection takes the link only
// once it has done the handshake, a newer candidate replaces an older one,
// and a session that went is found no more.

#include "fias/FiasSessions.h"
#include "fias/FiasKeyRequest.h"

#include "support/FixedClock.h"

#include <gtest/gtest.h>

namespace keyvane {
namespace {

using Time = FiasLink::Time;

bool AliveIn(const std::vector<FiasLinkEvent>& events) {
    for (const FiasLinkEvent& e : events)
        if (e.EventKind == FiasLinkEvent::Kind::Alive)
            return true;
    return false;
}

class FiasSessionsTest : public ::testing::Test {
  protected:
    FiasSession Session(std::uint64_t id) {
        FiasSession s{id, "10.0.0." + std::to_string(id) + ":4000",
                      std::make_unique<FiasLink>(clock_, "1.0.0", FiasRecordsUsed()), FiasFramer()};
        s.Link->Connected(now_);
        return s;
    }
    // The PMS's side of the handshake on `session`; whether the link came alive.
    bool Handshake(FiasSession& session) {
        session.Link->Received("LS|DA261215|TI102030|", now_);
        return AliveIn(session.Link->Received("LA|", now_));
    }

    test::FixedClock clock_{test::At(2026, 12, 15, 10, 20, 30)};
    Time now_ = Time() + std::chrono::seconds(100);
    FiasSessions sessions_;
};

TEST_F(FiasSessionsTest, ANewerConnectionTakesTheLinkOnlyOnceItsHandshakeIsDone) {
    sessions_.Add(Session(1), false);
    ASSERT_TRUE(Handshake(*sessions_.Holder()));
    sessions_.Add(Session(2), true);
    // Silent, it cuts nobody off: 1 still holds the link and is served.
    EXPECT_TRUE(sessions_.IsHolder(1));
    EXPECT_FALSE(sessions_.IsHolder(2));
    EXPECT_EQ(sessions_.Find(2), sessions_.Candidate());
    // A newer candidate replaces the older.
    sessions_.Add(Session(3), true);
    EXPECT_EQ(sessions_.Find(2), nullptr);
    EXPECT_FALSE(sessions_.Promote(2)) << "a candidate replaced is promoted no more";
    EXPECT_TRUE(sessions_.IsHolder(1));
    // Its handshake done, it holds the link; the one it replaced is gone.
    ASSERT_TRUE(Handshake(*sessions_.Candidate()));
    EXPECT_TRUE(sessions_.Promote(3));
    EXPECT_TRUE(sessions_.IsHolder(3));
    EXPECT_EQ(sessions_.Find(1), nullptr);
    EXPECT_EQ(sessions_.Candidate(), nullptr);
    EXPECT_EQ(sessions_.Holder()->Link->GetState(), FiasLink::State::Alive);
    EXPECT_FALSE(sessions_.Promote(3)) << "only a candidate is promoted";
}

TEST_F(FiasSessionsTest, ACandidateThatGoesLeavesTheHolderAndAHolderThatGoesLeavesTheCandidate) {
    sessions_.Add(Session(1), false);
    sessions_.Add(Session(2), true);
    sessions_.Remove(2);
    EXPECT_TRUE(sessions_.IsHolder(1));
    EXPECT_EQ(sessions_.Candidate(), nullptr);

    sessions_.Add(Session(3), true);
    sessions_.Remove(1);
    EXPECT_EQ(sessions_.Holder(), nullptr);
    EXPECT_FALSE(sessions_.IsHolder(3)) << "not before its handshake";
    ASSERT_TRUE(Handshake(*sessions_.Candidate()));
    EXPECT_TRUE(sessions_.Promote(3));
    EXPECT_TRUE(sessions_.IsHolder(3));

    sessions_.Clear();
    EXPECT_EQ(sessions_.Find(3), nullptr);
}

} // namespace
} // namespace keyvane
