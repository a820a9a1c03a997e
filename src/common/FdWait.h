#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>

namespace keyvane {

// A file descriptor, closed when it goes.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    void Reset(int fd = -1) noexcept;
    // The descriptor, no longer closed by this.
    int Release() noexcept;

  private:
    int fd_;
};

// The end of a wait: a moment, or none (wait for ever).
class Deadline {
  public:
    using Clock = std::chrono::steady_clock;
    // Zero or less: none.
    explicit Deadline(std::chrono::milliseconds limit)
        : at_(limit.count() > 0 ? std::optional(Clock::now() + limit) : std::nullopt) {}
    // At `at`; nullopt: none.
    explicit Deadline(std::optional<Clock::time_point> at) : at_(at) {}
    // Milliseconds for poll: -1 for none, 0 once passed.
    int PollMs() const;

  private:
    std::optional<Clock::time_point> at_;
};

// Waiting on a descriptor was ended by the cancel descriptor.
class WaitCancelled : public std::runtime_error {
  public:
    WaitCancelled() : std::runtime_error("cancelled") {}
};

// Whether `fd` became ready for `events` before `deadline`. A readable
// `cancelFd` (when not -1) throws WaitCancelled.
bool AwaitFd(int fd, short events, const Deadline& deadline, int cancelFd = -1);

} // namespace keyvane
