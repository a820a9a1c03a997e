#pragma once

#include <stdexcept>

namespace keyvane {

// A TLS step that failed: a file that does not read, a handshake refused
// (the message says why: no certificate, one from another CA, a version
// or suite outside the setting), or a session broken off.
class TlsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

} // namespace keyvane
