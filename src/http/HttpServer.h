#pragma once

#include "http/HttpOptions.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace keyvane {

class HttpApi;

// The API's port could not be opened, or its certificate not read.
class HttpServerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The HTTP(S) listener of the API, on libmicrohttpd: TLS through GnuTLS,
// the connection limits, the time-out on silence and the bound on headers
// are the library's; the body is bounded here (HttpOptions::MaxBody, 413
// beyond), and so is the time from a request's first line to its last byte
// (RequestTimeoutMs). Requests that wait for an encoder are suspended, so
// the listener's threads never wait for one. `allowedClients` is the
// AllowedClients setting, applied as on the XML port.
class HttpServer {
  public:
    HttpServer(const HttpOptions& options, std::string allowedClients, HttpApi& api);
    // Stops a listener still running.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Throws HttpServerError naming what failed.
    void Start();
    // New requests are answered 503 from now on (HttpApi::BeginStop); the
    // ones running get until `deadline`, then the listener closes. False
    // when one was still running (stuck in this desk's encoder): the
    // listener is then left open until it ends.
    bool Stop(std::chrono::steady_clock::time_point deadline);
    // The port listened on; 0 while not listening.
    std::uint16_t Port() const;
    // The start line: "HTTP API listening on https://127.0.0.1:8887".
    std::string StartLine() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace keyvane
