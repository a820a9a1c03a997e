// Idempotency keys in the PostgreSQL store that desks share: a key claimed
// at one desk is seen at another, with its answer once settled; a desk
// whose store is away keeps no key.

#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"
#include "records/RecordBackend.h"
#include "support/Eventually.h"
#include "support/FixedClock.h"
#include "support/PostgresServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>

namespace keyvane::test {
namespace {

TEST(HttpSharedKeysTest, AKeyClaimedAtOneDeskIsSeenAtAnother) {
    PostgresServer server;
    const std::string text = server.CreateDatabase("keys");
    TempDir homeA, homeB;
    FixedClock clock(At(2026, 12, 17, 9));
    TLogFile logA(homeA.File("a.LOG"), clock), logB(homeB.File("b.LOG"), clock);
    const auto deskA = TDoorlockRecordManager::Open(logA, homeA.Path(), text);
    const auto deskB = TDoorlockRecordManager::Open(logB, homeB.Path(), text);
    const TDateTime now = clock.Now(), dayAgo = now - 1;

    // Each desk goes online on its own thread.
    TDoorlockRecordManager::IdempotencyClaim first;
    ASSERT_TRUE(Eventually([&] {
        first = deskA->ClaimIdempotencyKey("k-1", {"hash-a", 0, ""}, now, dayAgo);
        return !first.Failed;
    }));
    EXPECT_FALSE(first.Kept);
    TDoorlockRecordManager::IdempotencyClaim second;
    ASSERT_TRUE(Eventually([&] {
        second = deskB->ClaimIdempotencyKey("k-1", {"hash-b", 0, ""}, now, dayAgo);
        return !second.Failed;
    }));
    ASSERT_TRUE(second.Kept) << "the other desk's claim is seen";
    EXPECT_EQ(second.Kept->BodyHash, "hash-a");
    EXPECT_EQ(second.Kept->Status, 0);

    deskA->SettleIdempotencyKey("k-1", {"hash-a", 201, "{\"cardNo\":9}"});
    const auto settled = deskB->ClaimIdempotencyKey("k-1", {"hash-a", 0, ""}, now, dayAgo);
    ASSERT_TRUE(settled.Kept);
    EXPECT_EQ(settled.Kept->Status, 201);
    EXPECT_EQ(settled.Kept->Answer, "{\"cardNo\":9}");

    // A day on, the key is free again.
    const TDateTime later = now + 1.5;
    EXPECT_FALSE(deskB->ClaimIdempotencyKey("k-1", {"hash-c", 0, ""}, later, later - 1).Kept);

    // The store away: no key is kept, and the caller is told.
    server.Stop();
    EXPECT_TRUE(Eventually([&] {
        return deskA->ClaimIdempotencyKey("k-2", {"hash-d", 0, ""}, now, dayAgo).Failed;
    }));
}

// A start settles only what its own desk claimed; another desk's claim,
// running still, is left alone. A table of an earlier version takes the
// new columns and keeps its rows.
TEST(HttpSharedKeysTest, EachDeskFindsOnlyItsOwnUnsettledKeys) {
    PostgresServer server;
    const std::string text = server.CreateDatabase("leftkeys");
    server.Exec("leftkeys",
                "create table T_HttpIdempotency(IdempotencyKey text primary key,"
                " BodyHash text not null, Status integer not null, Answer text not null,"
                " CreatedAt timestamp(3) not null)");
    server.Exec("leftkeys", "insert into T_HttpIdempotency values('old', 'h', 0, '', now())");
    TempDir homeA, homeB;
    FixedClock clock(At(2026, 12, 17, 9));
    TLogFile logA(homeA.File("a.LOG"), clock), logB(homeB.File("b.LOG"), clock);
    const auto deskA = TDoorlockRecordManager::Open(logA, homeA.Path(), text);
    const auto deskB = TDoorlockRecordManager::Open(logB, homeB.Path(), text);
    const TDateTime now = clock.Now(), dayAgo = now - 1;

    ASSERT_TRUE(Eventually([&] {
        return !deskA->ClaimIdempotencyKey("a-1", {"h-a", 0, "{}"}, now, dayAgo, "i-a").Failed;
    }));
    ASSERT_TRUE(Eventually([&] {
        return !deskB->ClaimIdempotencyKey("b-1", {"h-b", 0, "{}"}, now, dayAgo, "i-b").Failed;
    }));
    IssueIntent open;
    open.Token = "i-a";
    open.RoomNo = "00020208";
    open.OpenedAt = now;
    ASSERT_TRUE(deskA->OpenIntent(open));
    deskA->CloseIntent("i-a", "00020208", "77", TDoorlockRecordManager::IntentWritten, now);

    const auto left = deskA->LeftIdempotencyKeys(dayAgo);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    const auto& a = left->front();
    EXPECT_EQ(a.Key, "a-1");
    EXPECT_EQ(a.Claim.BodyHash, "h-a");
    EXPECT_EQ(a.Claim.Answer, "{}");
    EXPECT_EQ(a.IntentToken, "i-a");
    ASSERT_TRUE(a.Intent);
    EXPECT_TRUE(a.Intent->Closed);
    EXPECT_EQ(a.Intent->Outcome, TDoorlockRecordManager::IntentWritten);
    EXPECT_EQ(a.Intent->CardNo, "77");
    const auto leftB = deskB->LeftIdempotencyKeys(dayAgo);
    ASSERT_TRUE(leftB);
    ASSERT_EQ(leftB->size(), 1u);
    EXPECT_EQ(leftB->front().Key, "b-1");
    EXPECT_FALSE(leftB->front().Intent) << "no intent stored under i-b";
    EXPECT_EQ(server.Rows("leftkeys", "select IdempotencyKey, coalesce(Desk, 'null') from"
                                      " T_HttpIdempotency where IdempotencyKey='old'"),
              (std::vector<std::vector<std::string>>{{"old", "null"}}));

    // The store away: the start cannot tell, and says so.
    server.Stop();
    EXPECT_TRUE(Eventually([&] { return !deskA->LeftIdempotencyKeys(dayAgo); }));
}

} // namespace
} // namespace keyvane::test
