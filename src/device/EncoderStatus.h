#pragma once

#include "common/Clock.h"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace keyvane {

enum class EncoderState {
    Unknown,      // nothing asked of the encoder yet
    Connected,    // it answered the last call
    NotConnected, // it did not: unplugged, or its library gets no answer
    Closed,       // closed by hand; the next call connects afresh
};

// What the device last heard from its encoder, for the window: whether the
// encoder answered, what it was asked, since when it has been so and, while
// it does not answer, how many calls in a row it has let go. The device
// reports after each operation from whichever thread ran it.
class EncoderStatus {
  public:
    struct Report {
        EncoderState State = EncoderState::Unknown;
        std::string Operation; // as the operator names it: "读卡"
        TDateTime Since = 0;   // when it came to this state (local)
        int Failures = 0;      // NotConnected: the calls in a row not answered
    };
    // Called on the reporting thread, under the status's lock: it must not
    // call back into the status, and should only hand the report on.
    using Listener = std::function<void(const Report&)>;

    EncoderStatus() = default;
    EncoderStatus(const EncoderStatus&) = delete;
    EncoderStatus& operator=(const EncoderStatus&) = delete;

    // The clock of Since; the system's until the device gives its own.
    void SetClock(const Clock& clock);

    EncoderState State() const;
    Report Last() const;
    void Answered(std::string_view operation) { Set(EncoderState::Connected, operation); }
    void NotAnswered(std::string_view operation) { Set(EncoderState::NotConnected, operation); }
    void Closed(std::string_view operation) { Set(EncoderState::Closed, operation); }

    // Empty to stop; once it returns, the old listener is not running.
    void SetListener(Listener listener);

  private:
    void Set(EncoderState state, std::string_view operation);

    mutable std::mutex mutex_;
    const Clock* clock_ = &SystemClock::Instance();
    Report last_;
    Listener listener_;
};

} // namespace keyvane
