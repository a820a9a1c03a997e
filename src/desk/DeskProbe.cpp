/*
 * Probes each configured desk by opening a TCP connection on a background thread, then publishes
 * each round's results under the mutex for Reachable to read without touching the network.
 */
#include "desk/DeskProbe.h"

#include "common/FdWait.h"
#include "common/TcpSocket.h"

#include <exception>

namespace keyvane {

DeskProbe::DeskProbe(std::map<std::int32_t, HostPort> desks, std::chrono::milliseconds every)
    : desks_(std::move(desks)), every_(every) {
    if (!desks_.empty())
        thread_ = std::thread([this] { Loop(); });
}

DeskProbe::~DeskProbe() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the loop cannot miss it between checking its wait predicate and
        // sleeping.
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

std::optional<bool> DeskProbe::Reachable(std::int32_t encoderId) const {
    std::lock_guard lock(mutex_);
    const auto it = reachable_.find(encoderId);
    if (it == reachable_.end())
        return std::nullopt;
    return it->second;
}

void DeskProbe::Loop() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        // Unlocked while connecting, so Reachable never waits out a slow desk.
        lock.unlock();
        std::map<std::int32_t, bool> found;
        for (const auto& [id, desk] : desks_) {
            bool reached = false;
            try {
                reached = ConnectTcp(desk.Host, desk.Port, Deadline(ConnectLimit)).Valid();
            } catch (const std::exception&) {
                // Refused, unreachable, no such host, or no answer in time.
            }
            found[id] = reached;
        }
        lock.lock();
        // Swapped whole, so readers always see one round's results, never a mix.
        reachable_ = std::move(found);
        wake_.wait_for(lock, every_, [this] { return quit_; });
    }
}

} // namespace keyvane
