#pragma once

#include "tls/TlsCredentials.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace keyvane::test {

// What one request over TLS came to.
struct TlsExchangeResult {
    bool Connected = false; // TCP
    bool Handshaken = false;
    std::string Error;    // why the handshake or the session failed; empty when none did
    std::string Received; // the server's bytes, up to its end
};

// Connects to `host`:`port`, makes the TLS handshake as a client with
// `files` (its certificate, if any, and the CA the server must chain to),
// checking the server's name `peerName`; sends `request` as it is and
// reads until the server ends or `limit`.
TlsExchangeResult TlsExchange(std::uint16_t port, const std::string& request, const TlsFiles& files,
                              const std::string& peerName = "desk1",
                              const std::string& host = "127.0.0.1",
                              std::chrono::milliseconds limit = std::chrono::seconds(30));

} // namespace keyvane::test
