#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace keyvane {

enum class EncoderState {
    Unknown,      // nothing asked of the encoder yet
    Connected,    // it answered the last call
    NotConnected, // it did not: unplugged, or its library gets no answer
};

// What the device last heard from its encoder, for the window: whether the
// encoder answered, and what it was asked. The device reports after each
// operation from whichever thread ran it.
class EncoderStatus {
  public:
    struct Report {
        EncoderState State = EncoderState::Unknown;
        std::string Operation; // as the operator names it: "读卡"
    };
    // Called on the reporting thread, under the status's lock: it must not
    // call back into the status, and should only hand the report on.
    using Listener = std::function<void(const Report&)>;

    EncoderStatus() = default;
    EncoderStatus(const EncoderStatus&) = delete;
    EncoderStatus& operator=(const EncoderStatus&) = delete;

    EncoderState State() const;
    void Answered(std::string_view operation) { Set(EncoderState::Connected, operation); }
    void NotAnswered(std::string_view operation) { Set(EncoderState::NotConnected, operation); }

    // Empty to stop; once it returns, the old listener is not running.
    void SetListener(Listener listener);

  private:
    void Set(EncoderState state, std::string_view operation);

    mutable std::mutex mutex_;
    EncoderState state_ = EncoderState::Unknown;
    Listener listener_;
};

} // namespace keyvane
