// Idempotency keys in the PostgreSQL store that desks share: a key claimed
// at one desk is seen at another, with its answer once settled; a desk
// whose store is away keeps no key.

#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"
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

} // namespace
} // namespace keyvane::test
