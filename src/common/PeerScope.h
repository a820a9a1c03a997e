#pragma once

#include <string>

namespace keyvane {

// The peer whose request the calling thread serves ("XML客户端 10.1.2.3"),
// for the log to bound what one peer can make it write. Set for a scope by
// the code that took the request off its connection; a job handed to a
// JobThread runs under the peer of the thread that handed it over. Scopes
// nest: the peer before comes back when one ends. One thread's own.
class PeerScope {
  public:
    explicit PeerScope(std::string peer);
    ~PeerScope();
    PeerScope(const PeerScope&) = delete;
    PeerScope& operator=(const PeerScope&) = delete;

    // The calling thread's peer; empty when it serves none.
    static const std::string& Current();

  private:
    std::string before_;
};

} // namespace keyvane
