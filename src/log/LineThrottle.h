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
// `allowance` lines an interval, after a first `burst` at once; the others
// are held back and counted. A count is told at most once an interval:
// with a line of the key said by then, or alone once it is due (TakeDue).
// A long line may weigh more than one. Every user keeps time on the steady
// clock, so that a wall clock set back neither silences a line nor lets a
// flood through. Safe from several threads.
class LineThrottle {
  public:
    using Time = Clock::SteadyTime;
    using Duration = std::chrono::steady_clock::duration;

    enum class Spacing {
        // The lines said keep to the allowance, however many are held.
        FromSaid,
        // Each line held starts the wait again: after the first of a burst,
        // a line is said only after a quiet interval (with a burst of 1).
        FromLast,
    };

    struct Rate {
        Duration Interval;
        std::uint64_t Allowance = 1;
        std::uint64_t Burst = 1; // at least 1
        Spacing Spaced = Spacing::FromSaid;
    };

    // Past `mostKeys` keys at once, a line of a new key is said and not
    // counted (when no key can be let go): the memory stays bounded.
    explicit LineThrottle(Rate rate, std::size_t mostKeys = 4096);

    struct Verdict {
        bool Say = false;
        // Said: the key's lines held back before this one (now taken), for
        // the caller to tell with it; 0 while the key's count is not due.
        std::uint64_t HeldBefore = 0;
    };
    Verdict Pass(const std::string& key, Time now, std::uint64_t weight = 1);

    struct Held {
        std::string Key;
        std::uint64_t Lines = 0;
    };
    // The keys whose count is due, and how many they held back: the caller
    // says each count now, as a line of its key.
    std::vector<Held> TakeDue(Time now);
    // When the next count is due, if any is held.
    std::optional<Time> NextDue() const;
    // Every count held back; everything forgotten.
    std::vector<Held> TakeAll();
    // The key is forgotten with its count: what it counted is over.
    void Forget(const std::string& key);

    const Rate Limits;

  private:
    // The key's lines as a bucket that fills at the allowance: `Full` is
    // when it would be full again; a line goes out while the bucket holds
    // one, and empties it by its weight.
    struct Entry {
        Time Full;
        Time CountedAt; // the last count told, or line said with none held
        std::uint64_t Held = 0;
    };
    Duration Each() const;
    Entry Fresh(Time now, std::uint64_t weight) const;

    const std::size_t mostKeys_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

} // namespace keyvane
