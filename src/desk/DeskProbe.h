#pragma once

#include "common/HostPort.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace keyvane {

// Whether the other desks' ports take a connection, found on a thread of
// its own every Every, so that whoever asks (the status) never waits on a
// desk that does not answer.
class DeskProbe {
  public:
    static constexpr std::chrono::seconds Every{15};
    static constexpr std::chrono::milliseconds ConnectLimit{500};

    // No thread for no desks.
    explicit DeskProbe(std::map<std::int32_t, HostPort> desks,
                       std::chrono::milliseconds every = Every);
    ~DeskProbe();
    DeskProbe(const DeskProbe&) = delete;
    DeskProbe& operator=(const DeskProbe&) = delete;

    // The last probe's word on the desk of `encoderId`; nullopt before the
    // first probe, or for a desk it does not probe.
    std::optional<bool> Reachable(std::int32_t encoderId) const;

  private:
    void Loop();

    const std::map<std::int32_t, HostPort> desks_;
    const std::chrono::milliseconds every_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    std::map<std::int32_t, bool> reachable_;
    std::thread thread_;
};

} // namespace keyvane
