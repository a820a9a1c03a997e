#pragma once

#include "desk/CardOrder.h"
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
struct CardOutcome;
class CardService;
class DeskProbe;
class HttpMonitor;
class HttpRefusalLog;
class RoomMap;
class HttpTokenFile;
class WakeEvent;
struct WayState;

// One request as the server took it: the path without its query, the
// headers that the API looks at, and the body (TooLarge: it was cut off).
struct HttpRequest {
    std::string Method, Path;
    std::string Authorization, AcceptLanguage, IdempotencyKey, Cookie, ContentType;
    // Host, Origin and Sec-Fetch-Site, as a browser sends them.
    std::string Host, Origin, FetchSite;
    std::string Body;
    bool BodyTooLarge = false;
    bool FromLoopback = false;
    bool Secure = false; // over TLS
    std::string Peer;    // the client's address, for the log
};

struct HttpResponse {
    int Status = 200;
    std::string ContentType;
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Headers;
};

// What the status tells beyond the API's own figures, from the runtime.
struct HttpDeskFacts {
    std::string Version;
    double UpSince = 0;               // local, as TDateTime
    std::string StoreKind = "sqlite"; // or "postgresql"
    std::string LinkRole = "none";    // "connecting" or "listening"
    // The desk's ways in, the API among them; null: none told.
    std::function<std::vector<WayState>()> Ways;
    // Problems' language when the request names none.
    HttpLanguage Language = HttpLanguage::Chinese;
};

// The routes of the API, version 1: thin mappings of a request onto an
// order of the desk's card service and of its outcome onto an answer
// (rooms mapped as the FIAS link maps them). An encoder at work, or this
// desk's while the gate is held, is answered 409 at once.
class HttpApi {
  public:
    using Done = std::function<void(HttpResponse)>;

    // Past this an idempotency key is forgotten.
    static constexpr std::chrono::hours IdempotencyKeyLife{24};

    HttpApi(CardService& service, const CardContext& cards, const RoomMap& rooms,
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

    // At start-up, before the API serves: each idempotency key this desk
    // claimed in an earlier run and never settled is settled with its
    // card's intent: a card written keeps its 201; none written lets the
    // key go; one whose fate is not known answers outcome-unknown (409)
    // from now on, so that the kiosk has the card checked rather than
    // retried.
    void SettleLeftKeys();

    // Refusals of addresses and tokens, once a minute per address.
    HttpRefusalLog& Refusals() { return *refusals_; }

  private:
    struct Client;

    // A request's route, read once from its path: its kind for the figures
    // ("issue", "read", ..., "other") and what the path names.
    struct Route {
        std::string Kind = "other";
        std::string Encoder, Room;
    };
    static Route RouteOf(const HttpRequest& request);

    // The client of the request's token, or the 401/403 (503 while the
    // token file does not read) that answers it.
    std::variant<Client, HttpResponse> Authorize(const HttpRequest& request, unsigned scope);
    // 405, naming what the route takes.
    HttpResponse NotAllowed(const HttpRequest& request, const char* allow) const;
    std::optional<HttpResponse> Dispatch(const HttpRequest& request, const Route& route, Done done);
    std::string StatusJson();
    // Whether no desk has `encoder`, nor may come to have it.
    bool NoSuchEncoder(std::int32_t encoder) const;
    // A way's state, as the runtime tells it.
    std::optional<WayState> Way(const std::string& name) const;
    HttpResponse Metrics(const HttpRequest& request);
    HttpResponse Page(const HttpRequest& request);
    HttpResponse Login(const HttpRequest& request);
    std::optional<HttpResponse> IssueKey(const HttpRequest& request, const Done& done);
    std::optional<HttpResponse> ReadCard(const HttpRequest& request, std::int32_t encoder,
                                         const Done& done);
    std::optional<HttpResponse> EraseCard(const HttpRequest& request, std::int32_t encoder,
                                          const Done& done);
    std::optional<HttpResponse> CheckOut(const HttpRequest& request, const std::string& room,
                                         const Client& client, const Done& done);
    // Hands `order` to the service: the answer now (the order did not start),
    // or nullopt while it runs, `answer` then making the response from its
    // outcome on the encoder's thread, for `done`.
    using Answer = std::function<HttpResponse(const CardOutcome&)>;
    std::optional<HttpResponse> Order(CardOrder order, Answer answer, Done done);
    // The problem that an outcome which is not a success answers.
    HttpResponse Failure(const CardOutcome& outcome, const HttpRequest& request,
                         const std::string& encoder) const;
    void Log(const std::string& line) const;

    CardService& service_;
    const CardContext& cards_;
    const RoomMap& rooms_;
    HttpTokenFile& tokens_;
    const HttpDeskFacts facts_;
    std::unique_ptr<HttpMonitor> monitor_;
    std::unique_ptr<HttpRefusalLog> refusals_;
    std::unique_ptr<DeskProbe> probe_;
    std::unique_ptr<WakeEvent> cancel_;
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

} // namespace keyvane
