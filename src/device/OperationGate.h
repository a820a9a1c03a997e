#pragma once

#include <mutex>

namespace keyvane {

// The one encoder and the one record store serve one request or one dialog
// action at a time. Whoever works them holds this gate for the whole of the
// operation; it is Lockable, so std::lock_guard and std::unique_lock take it.
class OperationGate {
  public:
    OperationGate() = default;
    OperationGate(const OperationGate&) = delete;
    OperationGate& operator=(const OperationGate&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    // Held until the returned lock goes.
    [[nodiscard]] std::unique_lock<OperationGate> Hold();

  private:
    std::mutex mutex_;
};

} // namespace keyvane
