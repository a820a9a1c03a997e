#pragma once

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <cstdint>
#include <memory>

// The floor that keyvaned is measured against: a minimal
// thread-per-connection server that reads up to a zero byte and answers a
// fixed reply of a ReadCard's size. It runs as a process of its own, as
// keyvaned does: the benchmark started again with --floor-server PORT.
namespace keyvane::bench {

// The floor's own loop, in the process started for it.
[[noreturn]] void RunFloorServer(std::uint16_t port);

// A floor server started on a free port.
class FloorServer {
  public:
    FloorServer();
    ~FloorServer();
    FloorServer(const FloorServer&) = delete;
    FloorServer& operator=(const FloorServer&) = delete;

    std::uint16_t Port() const { return port_; }
    // From its start until it accepted.
    double StartupMs() const { return startupMs_; }

  private:
    test::TempDir output_;
    std::uint16_t port_;
    std::unique_ptr<test::Child> process_;
    double startupMs_ = 0;
};

} // namespace keyvane::bench
