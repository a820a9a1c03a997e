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
    const struct {
        const char* Name;
        LineThrottle::Duration Interval;
        std::uint64_t Allowance;
        LineThrottle::Spacing Spacing;
        std::uint64_t Weight;
        std::vector<Time> Times;
        std::vector<std::string> Expected;
    } cases[] = {
        {"once a minute: the count with the next one said",
         1min,
         1,
         LineThrottle::Spacing::FromFirst,
         1,
         {T0, T0 + 1s, T0 + 59s, T0 + 60s, T0 + 61s, T0 + 10min},
         {"said", "held", "held", "said +2", "held", "said +1"}},
        {"a few a second",
         1s,
         3,
         LineThrottle::Spacing::FromFirst,
         1,
         {T0, T0, T0 + 10ms, T0 + 999ms, T0 + 999ms, T0 + 1s, T0 + 1s},
         {"said", "said", "said", "held", "held", "said +2", "said"}},
        {"a long line weighs more: what is left is used up at once",
         1s,
         3,
         LineThrottle::Spacing::FromFirst,
         2,
         {T0, T0, T0, T0 + 1s},
         {"said", "said", "held", "said +1"}},
        {"a burst, then only after a quiet spell",
         10s,
         1,
         LineThrottle::Spacing::FromLast,
         1,
         {T0, T0 + 9s, T0 + 18s, T0 + 27s, T0 + 37s},
         {"said", "held", "held", "held", "said +3"}},
        {"a clock set back starts the interval again",
         1min,
         1,
         LineThrottle::Spacing::FromFirst,
         1,
         {T0, T0 + 1s, T0 - 1s},
         {"said", "held", "said +1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        LineThrottle lines(c.Interval, c.Allowance, c.Spacing);
        EXPECT_EQ(Verdicts(lines, c.Times, c.Weight), c.Expected);
    }
}

TEST(LineThrottle, CountsToldAloneOnceTheIntervalIsOver) {
    LineThrottle lines(1s);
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
    LineThrottle lines(1min, 1, LineThrottle::Spacing::FromFirst, 2);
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
