#pragma once

#include "common/DateTime.h"

namespace keyvane {

// The local wall clock, given to the code so that tests can fix it.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual TDateTime Now() const = 0;
};

class SystemClock final : public Clock {
  public:
    TDateTime Now() const override;
    static const SystemClock& Instance();
};

} // namespace keyvane
