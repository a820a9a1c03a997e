#include "log/LineThrottle.h"

namespace keyvane {

LineThrottle::LineThrottle(Duration interval, std::uint64_t allowance, Spacing spacing,
                           std::size_t mostKeys)
    : Interval(interval), Allowance(allowance == 0 ? 1 : allowance), spacing_(spacing),
      mostKeys_(mostKeys) {}

bool LineThrottle::Over(const Entry& e, Time now) const {
    // A steady clock does not go back; a test's clock may.
    return now - e.Start >= Interval || now < e.Start;
}

LineThrottle::Verdict LineThrottle::Pass(const std::string& key, Time now, std::uint64_t weight) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= mostKeys_)
            std::erase_if(entries_, [&](const auto& entry) {
                return entry.second.Held == 0 && Over(entry.second, now);
            });
        if (entries_.size() < mostKeys_)
            entries_.emplace(key, Entry{now, weight, 0});
        return {true, 0};
    }
    Entry& e = it->second;
    if (Over(e, now)) {
        const std::uint64_t held = e.Held;
        e = Entry{now, weight, 0};
        return {true, held};
    }
    if (spacing_ == Spacing::FromLast)
        e.Start = now;
    if (e.Used < Allowance) {
        e.Used += weight;
        return {true, 0};
    }
    ++e.Held;
    return {false, 0};
}

std::vector<LineThrottle::Held> LineThrottle::TakeDue(Time now) {
    std::lock_guard lock(mutex_);
    std::vector<Held> due;
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& e = it->second;
        if (!Over(e, now)) {
            ++it;
        } else if (e.Held == 0) {
            it = entries_.erase(it);
        } else {
            due.push_back({it->first, e.Held});
            e = Entry{now, 1, 0};
            ++it;
        }
    }
    return due;
}

std::optional<LineThrottle::Time> LineThrottle::NextDue() const {
    std::lock_guard lock(mutex_);
    std::optional<Time> next;
    for (const auto& [key, e] : entries_)
        if (e.Held > 0 && (!next || e.Start + Interval < *next))
            next = e.Start + Interval;
    return next;
}

std::vector<LineThrottle::Held> LineThrottle::TakeAll() {
    std::lock_guard lock(mutex_);
    std::vector<Held> all;
    for (const auto& [key, e] : entries_)
        if (e.Held > 0)
            all.push_back({key, e.Held});
    entries_.clear();
    return all;
}

void LineThrottle::Forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

} // namespace keyvane
