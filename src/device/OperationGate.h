#pragma once

#include <condition_variable>
#include <mutex>

namespace keyvane {

// The gate: the turn on the one encoder, which serves one request or one
// dialog action at a time. Whoever works it holds the gate for the whole of
// the operation, the record-store steps that go with a card included, and
// others wait at it for their turn. (The record store takes its calls one
// at a time by itself.) It is Lockable, so std::lock_guard and
// std::unique_lock take it.
//
// A stopping server closes the gate: requests still waiting for their turn,
// and any that come later, are let go at once without one, to be answered
// as failed without reaching the encoder; the one that holds the gate
// finishes. Dialogs still wait for their turn.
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
    // For a request: the turn, held until the returned lock goes, or, once
    // the gate is closed, a lock of the gate that owns nothing.
    [[nodiscard]] std::unique_lock<OperationGate> HoldUnlessClosed();
    // For good; wakes every request waiting for its turn.
    void Close();
    bool IsClosed();

  private:
    std::mutex mutex_;
    std::condition_variable turnFree_;
    bool held_ = false;
    bool closed_ = false;
};

} // namespace keyvane
