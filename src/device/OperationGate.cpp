/*
 * Implements the gate's Lockable turn as a flag guarded by a mutex and a condition variable. lock
 * waits for the flag to clear, and unlock clears it and wakes one waiter. Close sets closed_ and
 * wakes every waiter, so HoldUnlessClosed returns without the turn while Hold still waits.
 */
#include "device/OperationGate.h"

namespace keyvane {

void OperationGate::lock() {
    std::unique_lock lock(mutex_);
    turnFree_.wait(lock, [this] { return !held_; });
    held_ = true;
}

bool OperationGate::try_lock() {
    std::lock_guard lock(mutex_);
    if (held_)
        return false;
    held_ = true;
    return true;
}

void OperationGate::unlock() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    // Whoever wakes takes the turn; a closed gate wakes the rest itself.
    turnFree_.notify_one();
}

std::unique_lock<OperationGate> OperationGate::Hold() {
    return std::unique_lock(*this);
}

std::unique_lock<OperationGate> OperationGate::HoldUnlessClosed() {
    std::unique_lock lock(mutex_);
    turnFree_.wait(lock, [this] { return !held_ || closed_; });
    // A deferred lock owns nothing, so its destructor never calls unlock on a turn it did not
    // take.
    if (closed_)
        return std::unique_lock(*this, std::defer_lock);
    held_ = true;
    // held_ was set under mutex_ here, so adopting is needed; calling lock() would wait on our own
    // flag forever.
    return std::unique_lock(*this, std::adopt_lock);
}

bool OperationGate::IsClosed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

void OperationGate::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    turnFree_.notify_all();
}

} // namespace keyvane
