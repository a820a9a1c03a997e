#include "log/LineThrottle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace keyvane;
using namespace std::chrono_literals;

namespace {

using Time = LineThrottle::Time;
const Time T0{std::chrono::hours(1000)};

// What each of a key's lines at these times gets: "said", "said +n" (with
// the n held before it), or "held".
std::vector<std::string> Verdicts(LineThrottle& lines, const std::vector<Time>& times,
                                  std::uint64_t weight = 1) {
    std::vector<std::string> out;
    for (const Time t : times) {
        const auto v = lines.Pass("10.0.0.1", t, weight);
        out.push_back(!v.Say         ? "held"
                      : v.HeldBefore ? "said +" + std::to_string(v.HeldBefore)
                                     : "said");
    }
    return out;
}

TEST(LineThrottle, LinesOfAKeyInEachInterval) {
    using Spacing = LineThrottle::Spacing;
    const struct {
        const char* Name;
        LineThrottle::Rate Rate;
        std::uint64_t Weight;
        std::vector<Time> Times;
        std::vector<std::string> Expected;
    } cases[] = {
        {"once a minute: the count with the next one said",
         {1min},
         1,
         {T0, T0 + 1s, T0 + 59s, T0 + 60s, T0 + 61s, T0 + 10min},
         {"said", "held", "held", "said +2", "held", "said +1"}},
        // Two a second after three at once; the count once a second only.
        {"a burst, then the allowance",
         {1s, 2, 3},
         1,
         {T0, T0, T0, T0, T0 + 400ms, T0 + 500ms, T0 + 600ms, T0 + 1s},
         {"said", "said", "said", "held", "held", "said", "held", "said +3"}},
        // A line goes once one of its weight is back, and leaves the rest owed.
        {"a long line weighs more",
         {1s, 3, 3},
         3,
         {T0, T0, T0 + 334ms, T0 + 1s, T0 + 2s},
         {"said", "held", "said", "held", "said +2"}},
        {"the first of a burst, then only after a quiet spell",
         {10s, 1, 1, Spacing::FromLast},
         1,
         {T0, T0 + 9s, T0 + 18s, T0 + 27s, T0 + 37s},
         {"said", "held", "held", "held", "said +3"}},
        {"a clock set back starts afresh",
         {1min},
         1,
         {T0, T0 + 1s, T0 - 1s},
         {"said", "held", "said +1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        LineThrottle lines(c.Rate);
        EXPECT_EQ(Verdicts(lines, c.Times, c.Weight), c.Expected);
    }
}

TEST(LineThrottle, CountsToldAloneOnceTheIntervalIsOver) {
    LineThrottle lines({1s});
    EXPECT_EQ(lines.NextDue(), std::nullopt);
    EXPECT_TRUE(lines.Pass("a", T0).Say);
    EXPECT_FALSE(lines.Pass("a", T0 + 100ms).Say);
    EXPECT_FALSE(lines.Pass("a", T0 + 200ms).Say);
    EXPECT_TRUE(lines.Pass("b", T0 + 500ms).Say); // nothing held: nothing due
    EXPECT_EQ(lines.NextDue(), T0 + 1s);
    EXPECT_TRUE(lines.TakeDue(T0 + 999ms).empty());
    const auto due = lines.TakeDue(T0 + 1s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].Key, "a");
    EXPECT_EQ(due[0].Lines, 2u);
    // The count was the first line of the next interval.
    EXPECT_FALSE(lines.Pass("a", T0 + 1500ms).Say);
    EXPECT_EQ(lines.NextDue(), T0 + 2s);
    // A count is due an interval after the last line that left none held.
    LineThrottle drops({1s});
    drops.Pass("d", T0);
    drops.Pass("d", T0 + 5s);
    EXPECT_FALSE(drops.Pass("d", T0 + 5500ms).Say);
    EXPECT_TRUE(drops.TakeDue(T0 + 5500ms).empty());
    EXPECT_EQ(drops.NextDue(), T0 + 6s);

    const auto all = lines.TakeAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Lines, 1u);
    EXPECT_TRUE(lines.Pass("a", T0 + 1600ms).Say) << "forgotten with the rest";

    lines.Pass("c", T0);
    lines.Pass("c", T0);
    lines.Forget("c");
    const auto v = lines.Pass("c", T0);
    EXPECT_TRUE(v.Say);
    EXPECT_EQ(v.HeldBefore, 0u);
}

TEST(LineThrottle, KeysPastTheBoundAreSaidUncountedAndTheMemoryStays) {
    LineThrottle lines({1min}, 2);
    EXPECT_TRUE(lines.Pass("a", T0).Say);
    EXPECT_TRUE(lines.Pass("b", T0).Say);
    EXPECT_FALSE(lines.Pass("a", T0).Say);
    // Full: a third key is said each time, and counts nothing.
    EXPECT_TRUE(lines.Pass("c", T0).Say);
    EXPECT_TRUE(lines.Pass("c", T0).Say);
    // A key whose interval is over with nothing held makes room.
    EXPECT_TRUE(lines.Pass("d", T0 + 2min).Say);
    EXPECT_FALSE(lines.Pass("d", T0 + 2min).Say);
    const auto all = lines.TakeAll();
    EXPECT_EQ(all.size(), 2u); // a and d
}

} // namespace
