#pragma once

#include "common/Clock.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace keyvane {

// How often lines of one kind are said, for each key (an address, a peer):
// at most `allowance` in an interval, the rest held back and counted. The
// count goes out with the key's next line said, or alone once the interval
// is over (TakeDue), as the first line of the next one. A long line may
// weigh more than one. Every user keeps time on the steady clock, so that a
// wall clock set back neither silences a line nor lets a flood through.
// Safe from several threads.
class LineThrottle {
  public:
    using Time = Clock::SteadyTime;
    using Duration = std::chrono::steady_clock::duration;

    enum class Spacing {
        // An interval begins with a key's first line said after the last one.
        FromFirst,
        // An interval begins again with each line, said or held: after the
        // first of a burst, a line is said only after a quiet interval.
        FromLast,
    };

    // Past `mostKeys` keys at once, a line of a new key is said and not
    // counted (when no key can be let go): the memory stays bounded.
    explicit LineThrottle(Duration interval, std::uint64_t allowance = 1,
                          Spacing spacing = Spacing::FromFirst, std::size_t mostKeys = 4096);

    struct Verdict {
        bool Say = false;
        // Said: the key's lines held back before this one (now taken), for
        // the caller to tell with it.
        std::uint64_t HeldBefore = 0;
    };
    Verdict Pass(const std::string& key, Time now, std::uint64_t weight = 1);

    struct Held {
        std::string Key;
        std::uint64_t Lines = 0;
    };
    // The keys whose interval is over with lines held back, and how many:
    // the caller says each count now, and it counts as the first line of
    // the key's next interval.
    std::vector<Held> TakeDue(Time now);
    // The earliest end of an interval with lines held back, if any.
    std::optional<Time> NextDue() const;
    // Every count held back; everything forgotten.
    std::vector<Held> TakeAll();
    // The key is forgotten with its count: what it counted is over.
    void Forget(const std::string& key);

    const Duration Interval;
    const std::uint64_t Allowance;

  private:
    struct Entry {
        Time Start;
        std::uint64_t Used = 0;
        std::uint64_t Held = 0;
    };
    bool Over(const Entry& e, Time now) const;

    const Spacing spacing_;
    const std::size_t mostKeys_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

} // namespace keyvane
