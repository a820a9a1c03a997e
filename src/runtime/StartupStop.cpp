/*
 * Guards start-up against a stop that arrives while start-up is blocked. A watcher thread waits on
 * the stop descriptor and on an event that the destructor raises. If the stop comes first and
 * start-up then outlasts the wait, the watcher writes one line to standard error and ends the
 * process at once.
 */
#include "runtime/StartupStop.h"

#include "common/TcpSocket.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace keyvane {

StartupStop::StartupStop(int stopAsked, std::string prefix, std::chrono::milliseconds wait)
    : stopAsked_(stopAsked), prefix_(std::move(prefix)) {
    // The thread starts before the constructor returns, so a stop is seen from the very start of
    // start-up.
    watcher_ = std::thread([this, wait] { Watch(wait); });
}

StartupStop::~StartupStop() {
    // The event must be raised before the join: the watcher may still be blocked in its first
    // poll, and only this event wakes it.
    ended_.Raise();
    watcher_.join();
}

bool StartupStop::StopAsked() const {
    // The deadline is the present moment, so this only looks at the descriptor and does not wait.
    return AwaitFd(stopAsked_, POLLIN, Deadline(Deadline::Clock::now()));
}

std::string StartupStop::GiveUpText(std::chrono::milliseconds wait) {
    // The count is whole seconds, rounded down: a wait of 30000 ms gives 30, and one of 1500 ms
    // gives 1.
    return "Stopped during start-up: the card encoder had not answered " +
           std::to_string(wait.count() / 1000) + " seconds after the stop";
}

void StartupStop::Watch(std::chrono::milliseconds wait) {
    pollfd watched[2] = {{ended_.Fd(), POLLIN, 0}, {stopAsked_, POLLIN, 0}};
    while (::poll(watched, 2, -1) < 0 && errno == EINTR) {
    }
    // Ending wins if both are ready. A stop descriptor that reports only an error or a hang-up,
    // without POLLIN, is not treated as a stop.
    if (watched[0].revents != 0 || (watched[1].revents & POLLIN) == 0)
        return;
    if (AwaitFd(ended_.Fd(), POLLIN, Deadline(wait)))
        return;
    // Start-up is stuck in a call that may never return: nothing can be
    // unwound under it.
    const std::string line = prefix_ + GiveUpText(wait) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(nullptr);
    // _Exit runs no destructors or atexit handlers and flushes nothing, which is why every stream
    // is flushed just before it.
    std::_Exit(1);
}

} // namespace keyvane
