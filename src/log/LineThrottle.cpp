/*
 * Rate-limits log lines per key. Each key keeps Full, a time that each passing line moves later by
 * Interval/Allowance times the line's weight. A line is held, meaning not passed, while Full
 * already lies more than Burst-1 such steps beyond now. Held lines are counted per key. The count
 * is handed back by the first line that passes an interval later, or collected by TakeDue, whose
 * next time NextDue gives. One mutex guards every call, and new keys beyond mostKeys are let
 * through without being tracked.
 */
#include "log/LineThrottle.h"

#include <algorithm>

namespace keyvane {

// Allowance and Burst are raised to at least 1, so Each never divides by zero and Burst-1 never
// wraps.
LineThrottle::LineThrottle(Rate rate, std::size_t mostKeys)
    : Limits{rate.Interval, std::max<std::uint64_t>(rate.Allowance, 1),
             std::max<std::uint64_t>(rate.Burst, 1), rate.Spaced},
      mostKeys_(mostKeys) {}

// The spacing per line: for example, an interval of 60 s with an allowance of 10 gives 6 s.
LineThrottle::Duration LineThrottle::Each() const {
    return Limits.Interval / static_cast<Duration::rep>(Limits.Allowance);
}

LineThrottle::Entry LineThrottle::Fresh(Time now, std::uint64_t weight) const {
    return Entry{now + Each() * static_cast<Duration::rep>(weight), now, 0};
}

// Example with a step of 6 s and Burst 3: three lines at t = 0 move Full to 6, 12 and 18 s. A
// fourth line at 0 finds 18 > 0 + 12 and is held.
LineThrottle::Verdict LineThrottle::Pass(const std::string& key, Time now, std::uint64_t weight) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        // At the key limit, entries that hold nothing and whose Full has passed are dropped first.
        // If that frees no room, the new key passes without an entry and is not throttled.
        if (entries_.size() >= mostKeys_)
            std::erase_if(entries_, [&](const auto& entry) {
                return entry.second.Held == 0 && entry.second.Full <= now;
            });
        if (entries_.size() < mostKeys_)
            entries_.emplace(key, Fresh(now, weight));
        return {true, 0};
    }
    Entry& e = it->second;
    if (now < e.CountedAt) {
        // A steady clock does not go back; a test's clock may: afresh.
        const std::uint64_t held = e.Held;
        e = Fresh(now, weight);
        return {true, held};
    }
    const Duration each = Each();
    if (e.Full > now + each * static_cast<Duration::rep>(Limits.Burst - 1)) {
        // FromLast sets Full to one step after this held line, in place of the time it held
        // before.
        if (Limits.Spaced == Spacing::FromLast)
            e.Full = now + each;
        ++e.Held;
        return {false, 0};
    }
    // A passing line moves Full onward from now or from its current value, whichever is later, by
    // weight steps.
    e.Full = std::max(e.Full, now) + each * static_cast<Duration::rep>(weight);
    Verdict said{true, 0};
    // A count comes an interval after the last line that left nothing held.
    if (e.Held == 0) {
        e.CountedAt = now;
    } else if (now - e.CountedAt >= Limits.Interval) {
        said.HeldBefore = e.Held;
        e.Held = 0;
        e.CountedAt = now;
    }
    return said;
}

// Drops idle keys whose Full has passed. For each key holding lines for an interval or more, or
// whose CountedAt lies ahead of now, it returns the count, starts a new interval and moves Full
// one step past the later of itself and now.
std::vector<LineThrottle::Held> LineThrottle::TakeDue(Time now) {
    std::lock_guard lock(mutex_);
    std::vector<Held> due;
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& e = it->second;
        if (e.Held == 0 && e.Full <= now) {
            it = entries_.erase(it);
            continue;
        }
        if (e.Held > 0 && (now - e.CountedAt >= Limits.Interval || now < e.CountedAt)) {
            due.push_back({it->first, e.Held});
            e.Held = 0;
            e.CountedAt = now;
            e.Full = std::max(e.Full, now) + Each();
        }
        ++it;
    }
    return due;
}

// Returns the earliest CountedAt + Interval among the keys holding lines, the earliest time
// TakeDue can return counts; nullopt when nothing is held.
std::optional<LineThrottle::Time> LineThrottle::NextDue() const {
    std::lock_guard lock(mutex_);
    std::optional<Time> next;
    for (const auto& [key, e] : entries_)
        if (e.Held > 0 && (!next || e.CountedAt + Limits.Interval < *next))
            next = e.CountedAt + Limits.Interval;
    return next;
}

// Returns every key's held count and empties the table, so every key starts afresh.
std::vector<LineThrottle::Held> LineThrottle::TakeAll() {
    std::lock_guard lock(mutex_);
    std::vector<Held> all;
    for (const auto& [key, e] : entries_)
        if (e.Held > 0)
            all.push_back({key, e.Held});
    entries_.clear();
    return all;
}

// Drops the key's entry along with any count it held, unreported.
void LineThrottle::Forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

} // namespace keyvane
