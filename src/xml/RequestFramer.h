#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keyvane {

// Collects the bytes of one request up to its first zero byte. Bytes after
// that zero byte are never taken; more than MaxRequestBytes before it is refused.
class RequestFramer {
  public:
    static constexpr std::size_t MaxRequestBytes = 16384;

    enum class State { NeedMore, Complete, TooLong };

    // Takes bytes from `chunk`; returns how many were consumed (the zero byte
    // included). Once Complete or TooLong, consumes nothing more.
    std::size_t Feed(std::string_view chunk);

    State GetState() const { return state_; }
    // The request bytes without the zero byte; valid once Complete.
    const std::string& Message() const { return buffer_; }

  private:
    std::string buffer_;
    State state_ = State::NeedMore;
};

} // namespace keyvane
