#pragma once

#include "http/HttpProblem.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace keyvane {

struct CardContext;
class HttpMonitor;
struct FiasOptions;
class FiasRooms;
class HttpTokenFile;
class JobThread;
class WakeEvent;

// One request as the server took it: the path without its query, the
// headers that the API looks at, and the body (TooLarge: it was cut off).
struct HttpRequest {
    std::string Method, Path;
    std::string Authorization, AcceptLanguage, IdempotencyKey, Cookie, ContentType;
    std::string Body;
    bool BodyTooLarge = false;
    bool FromLoopback = false;
    bool Secure = false; // over TLS
};

struct HttpResponse {
    int Status = 200;
    std::string ContentType;
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Headers;
};

// The FIAS link's state as the status tells it.
struct HttpLinkState {
    std::string State = "none"; // "disconnected", "waiting" or "connected"
    double Since = 0;           // local, as TDateTime
};

// What the status tells beyond the API's own figures, from the runtime.
struct HttpDeskFacts {
    std::string Version;
    double UpSince = 0;                       // local, as TDateTime
    std::string StoreKind = "sqlite";         // or "postgresql"
    std::string LinkRole = "none";            // "connecting" or "listening"
    std::function<HttpLinkState()> LinkState; // null without a link
};

// The routes of the API, version 1, and what they do: thin mappings onto
// the card paths that the XML requests and the FIAS link take (this desk's
// encoder through CardOperations under the gate, another desk's through its
// XML interface, rooms mapped as FIAS maps them). Each encoder serves one
// request at a time, on a thread of its own; another request for it, or for
// this desk's encoder while the gate is held, is answered 409 at once.
class HttpApi {
  public:
    using Done = std::function<void(HttpResponse)>;

    // Past this an idempotency key is forgotten.
    static constexpr std::chrono::hours IdempotencyKeyLife{24};
    static constexpr std::chrono::seconds RemoteAnswerLimit{60};

    HttpApi(const CardContext& cards, const FiasOptions& fias, const FiasRooms& rooms,
            HttpTokenFile& tokens, HttpDeskFacts facts = {});
    // Waits for every request still running.
    ~HttpApi();
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;

    // The answer now; or nullopt when the request went to its encoder's
    // thread, which calls `done` with the answer once it has one.
    std::optional<HttpResponse> Handle(const HttpRequest& request, Done done);

    // The OpenAPI 3.1 document of the routes (openapi.json beside the sources).
    static const std::string& OpenApiDocument();

    // From now on every request is answered 503; the exchanges with other
    // desks end at once.
    void BeginStop();
    // Whether the requests still running have ended by `deadline`.
    bool WaitForRequests(std::chrono::steady_clock::time_point deadline);

    // The problem+json answer, in the request's language.
    HttpResponse Problem(HttpProblem problem, const HttpRequest& request,
                         const std::string& subject = {}) const;

  private:
    struct Client;

    // The client of the request's token, or the 401/403 that answers it.
    std::variant<Client, HttpResponse> Authorize(const HttpRequest& request, unsigned scope);
    std::optional<HttpResponse> Route(const HttpRequest& request, const std::string& kind,
                                      Done done);
    // The kind of request, for the figures.
    static std::string KindOf(const HttpRequest& request);
    std::string StatusJson();
    HttpResponse Metrics(const HttpRequest& request);
    HttpResponse Page(const HttpRequest& request);
    HttpResponse Login(const HttpRequest& request);
    std::optional<HttpResponse> IssueKey(const HttpRequest& request, const Done& done);
    std::optional<HttpResponse> ReadCard(const HttpRequest& request, std::int32_t encoder,
                                         const Done& done);
    std::optional<HttpResponse> EraseCard(const HttpRequest& request, std::int32_t encoder,
                                          const Done& done);
    std::optional<HttpResponse> CheckOut(const HttpRequest& request, const std::string& room,
                                         const Done& done);
    // Runs `job` on the encoder's thread; false, nothing done, while it is busy.
    bool Start(JobThread& worker, std::function<HttpResponse()> job, Done done);
    void Log(const std::string& line) const;

    const CardContext& cards_;
    const FiasOptions& fias_;
    const FiasRooms& rooms_;
    HttpTokenFile& tokens_;
    const HttpDeskFacts facts_;
    std::unique_ptr<HttpMonitor> monitor_;
    std::unique_ptr<WakeEvent> cancel_;
    std::atomic<bool> stopping_{false};

    std::map<std::int32_t, std::unique_ptr<JobThread>> workers_; // by encoder
    std::unique_ptr<JobThread> endWorker_;                       // check-outs

    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

} // namespace keyvane
