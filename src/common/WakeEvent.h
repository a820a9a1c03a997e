#pragma once

#include "common/FdWait.h"

namespace keyvane {

// An event descriptor that ends a poll: any thread raises it; it stays
// readable until the polling thread clears it.
class WakeEvent {
  public:
    // Throws std::system_error when the system has none to give.
    WakeEvent();
    void Raise() const;
    void Clear() const;
    int Fd() const { return fd_.Get(); }

  private:
    UniqueFd fd_;
};

} // namespace keyvane
