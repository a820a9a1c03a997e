#pragma once

#include "common/DateTime.h"

#include <chrono>

namespace keyvane {

// The local wall clock, and a clock that only runs forwards, given to the
// code so that tests can fix them.
class Clock {
  public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TDateTime Now() const = 0;
    // For spacing things out (how often a line is written): unlike the wall
    // clock, never set back.
    virtual SteadyTime Steady() const = 0;
};

class SystemClock final : public Clock {
  public:
    TDateTime Now() const override;
    SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
    static const SystemClock& Instance();
};

} // namespace keyvane
