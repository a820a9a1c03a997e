#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace keyvane {

// No answer came from the HTTP API: refused, a TLS failure, or time ran
// out. The text is libcurl's.
class ApiClientError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One answer of the API: its status, content type and body.
struct ApiAnswer {
    long Status = 0;
    std::string ContentType;
    std::string Body;

    bool Ok() const { return Status >= 200 && Status < 300; }
    // "404 Not Found: no card on encoder 1" from a problem answer; the body
    // as it is when it is not one.
    std::string ProblemText() const;
};

// A client of keyvaned's HTTP API on libcurl. One easy handle per object,
// so that requests in turn share a kept-alive connection; an object is
// used by one thread at a time.
class ApiClient {
  public:
    struct Settings {
        std::string Url = "http://127.0.0.1:8887"; // scheme, host and port
        std::string Token;                         // the bearer token
        std::string CaCertFile;                    // empty: the system's
        std::chrono::milliseconds Timeout{std::chrono::seconds(120)}; // zero: none
    };

    explicit ApiClient(Settings settings);
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    // `path` from the root ("/v1/status"); `headers` as "Name: value".
    // Throws ApiClientError when no answer came.
    ApiAnswer Get(const std::string& path);
    ApiAnswer Post(const std::string& path, const std::string& jsonBody,
                   const std::vector<std::string>& headers = {});

    // 128 random bits in hexadecimal: a fresh Idempotency-Key.
    static std::string NewIdempotencyKey();

  private:
    ApiAnswer Send(const std::string& method, const std::string& path, const std::string* body,
                   const std::vector<std::string>& headers);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace keyvane
