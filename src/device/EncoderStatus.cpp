#include "device/EncoderStatus.h"

#include <utility>

namespace keyvane {

EncoderState EncoderStatus::State() const {
    const std::lock_guard lock(mutex_);
    return state_;
}

void EncoderStatus::SetListener(Listener listener) {
    const std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void EncoderStatus::Set(EncoderState state, std::string_view operation) {
    const std::lock_guard lock(mutex_);
    state_ = state;
    if (listener_)
        listener_(Report{state, std::string(operation)});
}

} // namespace keyvane
