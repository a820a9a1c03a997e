#pragma once

#include "common/Clock.h"

#include <atomic>

namespace keyvane::test {

class FixedClock final : public Clock {
  public:
    explicit FixedClock(TDateTime now = 0) : now_(now) {}
    explicit FixedClock(const DateTimeParts& parts) : now_(EncodeDateTime(parts)) {}
    TDateTime Now() const override { return now_.load(); }
    void Set(TDateTime now) { now_ = now; }

  private:
    std::atomic<TDateTime> now_;
};

inline TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return EncodeDateTime({y, mo, d, h, mi, s, 0});
}

} // namespace keyvane::test
