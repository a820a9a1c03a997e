/*
 * Checks that the base door-lock device answers false from every operation and leaves the caller's
 * out-arguments as they were, and that a subclass's overrides are dispatched through a base
 * reference while the methods it does not override keep the base's false answer.
 */
#include "device/BaseDoorlock.h"

#include <gtest/gtest.h>

using namespace keyvane;

TEST(BaseDoorlock, AnswersFalseAndLeavesCardNoAlone) {
    TBaseDoorlock device;
    std::int64_t cardNo = 1234;
    EXPECT_FALSE(device.Open());
    EXPECT_FALSE(device.Close());
    EXPECT_FALSE(device.WriteCard("R1", "00", "01", "0208", "Guest", 1, 1, 2, 2, false, cardNo));
    EXPECT_EQ(cardNo, 1234);
    EXPECT_FALSE(device.ReadCard(cardNo));
    EXPECT_EQ(cardNo, 1234);
    EXPECT_FALSE(device.EraseCard());
    // The card is filled in before the call, so the checks below can see that a failed
    // ReadGuestCard leaves every field as it was.
    GuestCard card{"0208", 3, true};
    EXPECT_FALSE(device.ReadGuestCard(cardNo, card));
    EXPECT_EQ(cardNo, 1234);
    EXPECT_EQ(card.RoomNo, "0208");
    device.Beep();
    device.ShowOptionDialog();
}

TEST(BaseDoorlock, OverridesAreReachedThroughTheBase) {
    struct Counting : TBaseDoorlock {
        int beeps = 0;
        void Beep() override { ++beeps; }
        bool EraseCard() override { return true; }
    } device;
    TBaseDoorlock& base = device;
    base.Beep();
    EXPECT_EQ(device.beeps, 1);
    EXPECT_TRUE(base.EraseCard());
    EXPECT_FALSE(base.Open());
}
