#pragma once

#include <stdexcept>
#include <string>

namespace keyvane {

// A TLS step that failed: a file that does not read, a handshake refused
// (the message says why: no certificate, one from another CA, a version
// or suite outside the setting), or a session broken off.
class TlsError : public std::runtime_error {
  public:
    enum class Cause {
        Failed,   // anything else: a file, a session broken off
        Refused,  // the handshake: one side would not take the other
        Closed,   // the connection went during the handshake
        TimedOut, // no handshake by the deadline
    };
    explicit TlsError(const std::string& what, Cause cause = Cause::Failed)
        : std::runtime_error(what), Why(cause) {}
    Cause Why;
};

} // namespace keyvane
