/*
 * Keeps the encoder's last report under one mutex: readers get a copy, and Set, reached through
 * Answered, NotAnswered and Closed, updates it and calls the listener before releasing the lock.
 */
#include "device/EncoderStatus.h"

#include <utility>

namespace keyvane {

void EncoderStatus::SetClock(const Clock& clock) {
    const std::lock_guard lock(mutex_);
    clock_ = &clock;
}

EncoderState EncoderStatus::State() const {
    const std::lock_guard lock(mutex_);
    return last_.State;
}

EncoderStatus::Report EncoderStatus::Last() const {
    const std::lock_guard lock(mutex_);
    return last_;
}

void EncoderStatus::SetListener(Listener listener) {
    const std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void EncoderStatus::Set(EncoderState state, std::string_view operation) {
    const std::lock_guard lock(mutex_);
    // Since moves only on a change of state, so repeated reports keep the first time.
    if (state != last_.State)
        last_.Since = clock_->Now();
    // Three NotAnswered in a row give Failures 3; any other state resets it to 0.
    last_.Failures = state == EncoderState::NotConnected ? last_.Failures + 1 : 0;
    last_.State = state;
    last_.Operation = operation;
    if (listener_)
        listener_(last_);
}

} // namespace keyvane
