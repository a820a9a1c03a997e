/*
 * Owns file descriptors and waits on them with poll until a deadline, optionally ended early by a
 * second, cancelling descriptor. The deadline turns a steady-clock moment into poll's milliseconds
 * on each try, so a retried wait uses only the time that is left.
 */
#include "common/FdWait.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace keyvane {

UniqueFd::~UniqueFd() {
    Reset();
}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this check a self-move would set fd_ to -1 through the exchange, and Reset would
    // then close the very descriptor it is about to keep.
    if (this != &other)
        Reset(std::exchange(other.fd_, -1));
    return *this;
}

void UniqueFd::Reset(int fd) noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

int UniqueFd::Release() noexcept {
    return std::exchange(fd_, -1);
}

int Deadline::PollMs() const {
    if (!at_)
        return -1;
    // Rounding up means 0.4 ms left waits 1 ms instead of polling with 0 and spinning; a moment
    // already passed clamps to 0, and the upper bound keeps the count within an int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

bool AwaitFd(int fd, short events, const Deadline& deadline, int cancelFd) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        // An interrupted poll starts again, and PollMs is worked out afresh so the deadline is
        // kept.
        const int ready = ::poll(fds, cancelFd >= 0 ? 2 : 1, deadline.PollMs());
        if (ready < 0 && errno == EINTR)
            continue;
        // Cancellation is checked before readiness, so it wins even when `fd` is ready too; any
        // event on the cancel descriptor, a hang-up included, counts.
        if (cancelFd >= 0 && fds[1].revents != 0)
            throw WaitCancelled();
        // False both on timeout and on any poll error other than EINTR.
        return ready > 0;
    }
}

} // namespace keyvane
