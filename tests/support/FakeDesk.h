#pragma once

#include "common/FdWait.h"
#include "common/HostPort.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace keyvane::test {

// Another desk's door-lock port on loopback: it answers each request with
// `reply` and a zero byte, or, with no reply, holds the connection unanswered.
class FakeDesk {
  public:
    explicit FakeDesk(std::string reply);
    ~FakeDesk();
    FakeDesk(const FakeDesk&) = delete;
    FakeDesk& operator=(const FakeDesk&) = delete;

    HostPort Address() const { return {"127.0.0.1", port_}; }
    // Requests taken so far.
    int Requests() const { return requests_; }

  private:
    void Serve();

    std::string reply_;
    UniqueFd listen_;
    std::uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace keyvane::test
