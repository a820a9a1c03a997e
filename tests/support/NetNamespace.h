#pragma once

#include "common/FdWait.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keyvane::test {

// A computer on the hotel's network, played by a network namespace of the
// test's own joined to this one by a pair of virtual Ethernet ends, with
// addresses of the benchmarking range (198.18.0.0/15) that lead nowhere
// else. Made with `ip` (root only) and undone when it goes.
class NetNamespace {
  public:
    // Why none can be made here (not root, no `ip`, no namespaces), for a
    // skip; nullopt when one can.
    static std::optional<std::string> Unavailable();

    // Throws std::runtime_error saying what failed.
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // This computer's end of the pair, and the namespace's.
    const std::string& HostAddress() const { return hostAddress_; }
    const std::string& PeerAddress() const { return peerAddress_; }

    // A blocking TCP connection made from inside the namespace to
    // `host`:`port`; invalid when it is refused or times out.
    UniqueFd Connect(const std::string& host, std::uint16_t port) const;
    // A socket listening inside the namespace on its address at a free
    // port (LocalPort tells which).
    UniqueFd Listen() const;
    // `request` sent from inside, and what came back until the server closed.
    std::string Exchange(const std::string& host, std::uint16_t port,
                         const std::string& request) const;
    // The namespace's end goes down: nothing passes either way any more.
    void CutLink();

  private:
    void Ip(const std::vector<std::string>& args);
    // A TCP socket made inside the namespace.
    UniqueFd Socket() const;

    TempDir scratch_;
    std::string name_, hostEnd_, peerEnd_;
    std::string hostAddress_, peerAddress_;
    bool made_ = false, linked_ = false;
};

} // namespace keyvane::test
