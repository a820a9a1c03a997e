#pragma once

#include "common/Clock.h"

#include <atomic>
#include <cmath>

namespace keyvane::test {

// The wall clock where the test sets it; the steady clock moves with it, to
// the millisecond, so that setting the time on also spaces lines out.
class FixedClock final : public Clock {
  public:
    explicit FixedClock(TDateTime now = 0) : now_(now) {}
    explicit FixedClock(const DateTimeParts& parts) : now_(EncodeDateTime(parts)) {}
    TDateTime Now() const override { return now_.load(); }
    SteadyTime Steady() const override {
        return SteadyTime(std::chrono::milliseconds(std::llround(now_.load() * 86400000.0)));
    }
    void Set(TDateTime now) { now_ = now; }

  private:
    std::atomic<TDateTime> now_;
};

inline TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return EncodeDateTime({y, mo, d, h, mi, s, 0});
}

} // namespace keyvane::test
