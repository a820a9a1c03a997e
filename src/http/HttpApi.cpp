/*
 * Serves the desk's HTTP interface. RouteOf maps a path to a route kind, Handle tallies each
 * answer into metrics and the monitor, and Dispatch checks method, token scope and arguments
 * before calling one handler. Card operations become CardOrders submitted through Order to the
 * CardService, which answers at once or later through the Done callback. The running_ count under
 * mutex_ lets the destructor and WaitForRequests wait for those callbacks. Issuing claims the
 * idempotency key in the record store before the encoder is asked, and SettleLeftKeys resolves
 * claims that were never settled.
 */
#include "http/HttpApi.h"

#include "client/DoorClient.h"
#include "common/Clock.h"
#include "common/DateTime.h"
#include "common/DeskMetrics.h"
#include "common/TextConvert.h"
#include "common/WakeEvent.h"
#include "desk/CardOutcome.h"
#include "desk/CardService.h"
#include "desk/DeskProbe.h"
#include "desk/RoomMap.h"
#include "desk/WayIn.h"
#include "device/CardOperations.h"
#include "http/HttpKeyBody.h"
#include "http/HttpMonitor.h"
#include "http/HttpOptions.h"
#include "http/HttpRefusalLog.h"
#include "http/HttpStatusPage.h"
#include "http/HttpTokens.h"
#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cctype>
#include <cerrno>
#include <exception>
#include <limits>
#include <variant>

namespace keyvane {
namespace {

using nlohmann::json;

// A replayed idempotent answer picks between these two by its stored status: 400 and above is
// served as a problem document.
constexpr const char* Json = "application/json";
constexpr const char* ProblemJson = "application/problem+json";
// An idempotency key as a client may send it.
constexpr std::size_t MaxIdempotencyKey = 255;

// -1 gives compact output, and the replace handler turns invalid UTF-8 in strings (a guest name,
// say) into U+FFFD instead of throwing.
std::string Dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

HttpResponse JsonAnswer(int status, const json& body) {
    return HttpResponse{status, Json, Dump(body), {}};
}

json RoomJson(const LockRoom& room) {
    return {{"building", room.Building}, {"floor", room.Floor}, {"room", room.Room}};
}

std::string BodyHash(const std::string& body) {
    return HttpTokens::Hash(body);
}

// "/v1/encoders/12/card" split at its slashes.
std::vector<std::string> Segments(const std::string& path) {
    std::vector<std::string> parts;
    // Starting at 1 skips the leading slash, so "/v1/keys" gives {"v1","keys"}. A trailing slash
    // adds an empty last segment: "/v1/keys/" gives {"v1","keys",""} and matches no route. An
    // empty path gives no segments.
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        // When slash is npos, slash - start is huge, so substr takes the rest of the path.
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// The token in the status page's cookie.
constexpr const char* CookieName = "kv_token";

// Pairs are split at ';' and trimmed, and the first one starting with "kv_token=" wins. No such
// pair gives an empty token, which Page treats as not logged in.
std::string CookieToken(const std::string& header) {
    const std::string wanted = std::string(CookieName) + "=";
    std::size_t at = 0;
    while (at < header.size()) {
        const std::size_t end = header.find(';', at);
        const std::string_view part = Trim(std::string_view(header).substr(at, end - at));
        if (part.starts_with(wanted))
            return std::string(part.substr(wanted.size()));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return {};
}

// application/x-www-form-urlencoded: the value of `name`.
std::string FormValue(const std::string& body, const std::string& name) {
    std::size_t at = 0;
    // at <= size lets an empty trailing part be looked at. end is clamped to size, so after the
    // last part at becomes size + 1 and the loop stops.
    while (at <= body.size()) {
        const std::size_t end = std::min(body.find('&', at), body.size());
        const std::string part = body.substr(at, end - at);
        // The name is matched as an undecoded prefix, and the first matching pair wins.
        if (part.starts_with(name + "=")) {
            std::string value;
            for (std::size_t i = name.size() + 1; i < part.size(); ++i) {
                if (part[i] == '+')
                    value += ' ';
                else if (part[i] == '%' && i + 2 < part.size() &&
                         std::isxdigit(static_cast<unsigned char>(part[i + 1])) &&
                         std::isxdigit(static_cast<unsigned char>(part[i + 2]))) {
                    value += static_cast<char>(std::stoi(part.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else
                    value += part[i];
            }
            return value;
        }
        at = end + 1;
    }
    return {};
}

// The token of "Bearer <token>": the scheme in any case, as HTTP has it,
// and blanks after it.
std::optional<std::string_view> BearerToken(std::string_view header) {
    constexpr std::string_view scheme = "bearer";
    header = Trim(header);
    // The character right after the six scheme letters must be a blank, so a bare "Bearer" or
    // "Bearerx" is refused before the letters are compared case-insensitively.
    if (header.size() <= scheme.size() ||
        (header[scheme.size()] != ' ' && header[scheme.size()] != '\t'))
        return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i])
            return std::nullopt;
    // Trimming again drops extra blanks between the scheme and the token; a token of only blanks
    // is refused.
    const std::string_view token = Trim(header.substr(scheme.size()));
    if (token.empty())
        return std::nullopt;
    return token;
}

// A client's idempotency keys are its own: another token's same key is
// another request. Client names hold no blank.
std::string ScopedKey(const std::string& client, const std::string& key) {
    return client + " " + key;
}

// The Host header names this computer by a loopback name, as a scraper or
// a browser of this computer does; a page of another site that a DNS
// answer points at 127.0.0.1 names its own.
bool LoopbackHostHeader(std::string_view host) {
    // "[::1]:8080" gives "::1", and "localhost:8080" gives "localhost" because the port after the
    // first colon is cut. A bracket with no closing one is refused.
    std::string_view name = host;
    if (name.starts_with('[')) {
        const std::size_t close = name.find(']');
        if (close == std::string_view::npos)
            return false;
        name = name.substr(1, close - 1);
    } else if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
        name = name.substr(0, colon);
    }
    std::string lower(name);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Host names are compared lowercased. An empty name, as from a missing Host header, is never
    // loopback.
    return !lower.empty() && IsLoopbackHost(lower);
}

// A post of this site's own page: a browser names the page's origin, or
// at least tells whether the page is this site's. A client that is no
// browser tells neither and is taken.
bool FromOwnPage(const HttpRequest& request) {
    if (!request.Origin.empty()) {
        std::string origin = request.Origin,
                    own = (request.Secure ? "https://" : "http://") + request.Host;
        for (std::string* text : {&origin, &own})
            for (char& c : *text)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return origin == own;
    }
    // Without an Origin, FetchSite decides: "none" is a navigation the user made, and a missing
    // value is a client that is no browser.
    return request.FetchSite.empty() || request.FetchSite == "same-origin" ||
           request.FetchSite == "none";
}

// Every page: no other site frames it, it loads nothing, its one form posts here.
constexpr const char* PagePolicy = "default-src 'none'; style-src 'unsafe-inline'; "
                                   "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Nine digits at most keeps n * 10 + digit inside int32 (999999999 is the largest), so no overflow
// check is needed. Signs, blanks and an empty segment are refused.
std::optional<std::int32_t> EncoderNumber(const std::string& text) {
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    std::int32_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

} // namespace

// The authorized caller: its name from the token file and its scope bits, which Dispatch tests
// against ScopeStatus, ScopeRead or ScopeKeys.
struct HttpApi::Client {
    std::string Name;
    unsigned Scopes = 0;
};

// The refusal log writes to the card context's log file with its clock. cancel_'s descriptor is
// handed to every order as CancelFd.
HttpApi::HttpApi(CardService& service, const CardContext& cards, const RoomMap& rooms,
                 HttpTokenFile& tokens, HttpDeskFacts facts)
    : service_(service), cards_(cards), rooms_(rooms), tokens_(tokens), facts_(std::move(facts)),
      monitor_(std::make_unique<HttpMonitor>()),
      refusals_(std::make_unique<HttpRefusalLog>(cards.LogFile, cards.Clock)),
      probe_(std::make_unique<DeskProbe>(service.Encoders().Remote())),
      cancel_(std::make_unique<WakeEvent>()) {}

// The cancel event is raised first so pending orders can end. The wait then blocks until every
// callback from Order has lowered running_, since those callbacks capture this.
HttpApi::~HttpApi() {
    cancel_->Raise();
    // The service calls back until the last order taken has its outcome.
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

// After this, Dispatch answers every new request with Stopping, while orders already taken are
// only signalled through the cancel event. WaitForRequests bounds how long a caller waits for
// them.
void HttpApi::BeginStop() {
    stopping_ = true;
    cancel_->Raise();
}

bool HttpApi::WaitForRequests(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // Returns false if the deadline passes with orders still running.
    return idle_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

void HttpApi::Log(const std::string& line) const {
    cards_.LogFile.WriteLog("HTTP " + line);
}

// The body's language comes from Accept-Language, with the desk's language as fallback. The
// subject (an encoder number, a room or a field message) goes into the problem text.
HttpResponse HttpApi::Problem(HttpProblem problem, const HttpRequest& request,
                              const std::string& subject) const {
    HttpResponse response{
        HttpProblemStatus(problem),
        ProblemJson,
        HttpProblemBody(problem, ChooseHttpLanguage(request.AcceptLanguage, facts_.Language),
                        subject),
        {}};
    // A busy encoder, a key still in progress and waiting check-outs are passing states, so the
    // client is told to retry after one second. A missing token gets the Bearer challenge.
    if (problem == HttpProblem::EncoderBusy || problem == HttpProblem::KeyInProgress ||
        problem == HttpProblem::CheckOutsWaiting)
        response.Headers.emplace_back("Retry-After", "1");
    if (problem == HttpProblem::NoToken)
        response.Headers.emplace_back("WWW-Authenticate", "Bearer");
    return response;
}

// A missing or malformed Authorization header looks up nothing, so it is answered like an unknown
// token and logged as a refusal by peer. A known token without the asked scope bit is refused with
// no refusal-log entry.
std::variant<HttpApi::Client, HttpResponse> HttpApi::Authorize(const HttpRequest& request,
                                                               unsigned scope) {
    const auto token = BearerToken(request.Authorization);
    const HttpTokenFile::Lookup lookup = token ? tokens_.Find(*token) : HttpTokenFile::Lookup{};
    // The file's fault, not the client's: said in the log as it was read.
    if (lookup.Unreadable)
        return Problem(HttpProblem::TokensUnreadable, request);
    if (!lookup.Found) {
        refusals_->Refused(HttpRefusalLog::Kind::Token, request.Peer);
        return Problem(HttpProblem::NoToken, request);
    }
    // scope is a bit mask; a single shared bit is enough to pass.
    if ((lookup.Found->Scopes & scope) == 0)
        return Problem(HttpProblem::NoScope, request);
    return Client{lookup.Found->Name, lookup.Found->Scopes};
}

// The Allow header names the one method this route takes.
HttpResponse HttpApi::NotAllowed(const HttpRequest& request, const char* allow) const {
    HttpResponse response = Problem(HttpProblem::MethodNotAllowed, request);
    response.Headers.emplace_back("Allow", allow);
    return response;
}

// running_ is raised before Submit, so a callback that runs before Submit returns always lowers a
// counted order.
std::optional<HttpResponse> HttpApi::Order(CardOrder order, Answer answer, Done done) {
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    order.CancelFd = cancel_->Fd();
    const auto now = service_.Submit(
        std::move(order), [this, answer, done = std::move(done)](const CardOutcome& outcome) {
            HttpResponse response;
            // Even when building the answer throws, the client still gets a plain 500 and the
            // count is still lowered, so the destructor is not left waiting.
            try {
                response = answer(outcome);
            } catch (const std::exception& e) {
                Log(std::string("request failed: ") + e.what());
                response = HttpResponse{500, "text/plain", "", {}};
            }
            done(std::move(response));
            std::lock_guard lock(mutex_);
            --running_;
            // Under the lock: once the count is 0 the destructor may go on.
            idle_.notify_all();
        });
    // nullopt tells Handle's caller that the answer will come through done.
    if (!now)
        return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        // The outcome came at once, so the count taken for a callback is given back here.
        --running_;
    }
    idle_.notify_all();
    // Unlike the callback path, an exception thrown here is not caught and reaches the caller.
    return answer(*now);
}

// Maps an outcome other than the wanted one to a problem. DeskDown and DeskLate share one problem,
// and any situation not listed falls through to NotWritten with the encoder as subject.
HttpResponse HttpApi::Failure(const CardOutcome& outcome, const HttpRequest& request,
                              const std::string& encoder) const {
    switch (outcome.Situation) {
    case CardSituation::NoCard:
        return Problem(HttpProblem::NoCard, request, encoder);
    case CardSituation::EncoderSilent:
        return Problem(HttpProblem::EncoderSilent, request, encoder);
    case CardSituation::Busy:
        return Problem(HttpProblem::EncoderBusy, request, encoder);
    case CardSituation::DeskDown:
    case CardSituation::DeskLate:
        return Problem(HttpProblem::DeskDown, request, encoder);
    case CardSituation::DeskNotStarted:
        return Problem(HttpProblem::DeskNotStarted, request, encoder);
    case CardSituation::Stopping:
        return Problem(HttpProblem::Stopping, request);
    case CardSituation::UnknownEncoder:
        return Problem(HttpProblem::UnknownEncoder, request, encoder);
    case CardSituation::Refused:
        // Only the listed refusal reasons have their own problems; Refused with any other reason
        // also ends in NotWritten.
        switch (outcome.Refusal) {
        case IssueRefusal::CheckOutPast:
            return Problem(HttpProblem::CheckOutPast, request);
        case IssueRefusal::BeyondCard:
            return Problem(HttpProblem::CheckOutBeyondCard, request);
        case IssueRefusal::BeforeCheckIn:
            return Problem(HttpProblem::CheckOutBeforeCheckIn, request);
        case IssueRefusal::RoomCode:
            return Problem(HttpProblem::RoomCode, request);
        case IssueRefusal::IntentNotStored:
            return Problem(HttpProblem::StoreDown, request);
        default:
            break;
        }
        break;
    default:
        break;
    }
    return Problem(HttpProblem::NotWritten, request, encoder);
}

// Templated routes compare segments, so "/v1/encoders/12/card" gives kind "read" with encoder
// "12". Fixed routes compare the whole path, so any extra text leaves the kind empty, and Dispatch
// answers NotFound.
HttpApi::Route HttpApi::RouteOf(const HttpRequest& request) {
    Route route;
    const std::string& p = request.Path;
    const std::vector<std::string> path = Segments(p);
    if (path.size() == 2 && path[0] == "v1" && path[1] == "keys")
        route.Kind = "issue";
    else if (path.size() == 4 && path[0] == "v1" && path[1] == "encoders" && path[3] == "card")
        route = Route{"read", path[2], {}};
    else if (path.size() == 4 && path[0] == "v1" && path[1] == "encoders" && path[3] == "erase")
        route = Route{"erase", path[2], {}};
    else if (path.size() == 4 && path[0] == "v1" && path[1] == "rooms" && path[3] == "checkout")
        route = Route{"checkout", {}, path[2]};
    else if (p == "/v1/status")
        route.Kind = "status";
    else if (p == "/metrics")
        route.Kind = "metrics";
    else if (p == "/v1/openapi.json")
        route.Kind = "openapi";
    else if (p == "/" || p == "/login")
        route.Kind = "page";
    return route;
}

// The client name is looked up only for card operations and only for the monitor; a missing or
// unknown token shows as "-". The real authorization happens again in Dispatch.
std::optional<HttpResponse> HttpApi::Handle(const HttpRequest& request, Done done) {
    const Route route = RouteOf(request);
    const std::string& kind = route.Kind;
    // The card operations are the status page's last operations, by client.
    const bool operation =
        kind == "issue" || kind == "read" || kind == "erase" || kind == "checkout";
    std::string client = "-";
    if (operation)
        if (const auto token = BearerToken(request.Authorization))
            if (const auto found = tokens_.Find(*token).Found)
                client = found->Name;
    // tally copies kind, client and path because the deferred callback may run after the request
    // is gone.
    auto tally = [this, kind, operation, client, path = request.Path](int status) {
        if (cards_.Metrics)
            cards_.Metrics->Request("http", kind, std::to_string(status));
        if (operation)
            monitor_->Record(cards_.Clock.Now(), client, kind, path, status);
    };
    auto answer = Dispatch(request, route, [tally, done](HttpResponse response) {
        tally(response.Status);
        done(std::move(response));
    });
    // An immediate answer is tallied here; a deferred one is tallied in the wrapper above.
    if (answer)
        tally(answer->Status);
    return answer;
}

std::optional<HttpResponse> HttpApi::Dispatch(const HttpRequest& request, const Route& route,
                                              Done done) {
    const std::string& kind = route.Kind;
    // Stopping is checked first, so during shutdown even the OpenAPI document and the page answer
    // Stopping.
    if (stopping_)
        return Problem(HttpProblem::Stopping, request);
    if (kind == "openapi") {
        if (request.Method != "GET")
            return NotAllowed(request, "GET");
        return HttpResponse{200, Json, OpenApiDocument(), {}};
    }
    if (kind == "status") {
        if (request.Method != "GET")
            return NotAllowed(request, "GET");
        const auto auth = Authorize(request, ScopeStatus);
        if (const auto* refused = std::get_if<HttpResponse>(&auth))
            return *refused;
        return HttpResponse{200, Json, StatusJson(), {}};
    }
    if (kind == "metrics") {
        if (request.Method != "GET")
            return NotAllowed(request, "GET");
        return Metrics(request);
    }
    if (kind == "page") {
        // "/" takes only GET and "/login" only POST. Both authenticate by cookie or form field,
        // not by bearer token.
        const bool login = request.Path == "/login";
        if (request.Method != (login ? "POST" : "GET"))
            return NotAllowed(request, login ? "POST" : "GET");
        return login ? Login(request) : Page(request);
    }
    const bool post = request.Method == "POST";
    const bool get = request.Method == "GET";
    if (kind == "issue") {
        if (!post)
            return NotAllowed(request, "POST");
        return IssueKey(request, done);
    }
    if (kind == "read" || kind == "erase") {
        const bool read = kind == "read";
        if (read ? !get : !post)
            return NotAllowed(request, read ? "GET" : "POST");
        const auto auth = Authorize(request, read ? ScopeRead : ScopeKeys);
        if (const auto* refused = std::get_if<HttpResponse>(&auth))
            return *refused;
        // The encoder segment is parsed only after authorization, so a caller without a token gets
        // no answer that tells which encoders exist.
        const auto encoder = EncoderNumber(route.Encoder);
        if (!encoder || NoSuchEncoder(*encoder))
            return Problem(HttpProblem::UnknownEncoder, request, route.Encoder);
        return read ? ReadCard(request, *encoder, done) : EraseCard(request, *encoder, done);
    }
    if (kind == "checkout") {
        if (!post)
            return NotAllowed(request, "POST");
        const auto auth = Authorize(request, ScopeKeys);
        if (const auto* refused = std::get_if<HttpResponse>(&auth))
            return *refused;
        // auth holds a Client here, since a refusal has already returned.
        return CheckOut(request, route.Room, std::get<Client>(auth), done);
    }
    return Problem(HttpProblem::NotFound, request);
}

// Checks run in this order: token, body size, idempotency key, body fields, encoder, room, times.
// Only then is the key claimed and the order submitted.
std::optional<HttpResponse> HttpApi::IssueKey(const HttpRequest& request, const Done& done) {
    const auto auth = Authorize(request, ScopeKeys);
    if (const auto* refused = std::get_if<HttpResponse>(&auth))
        return *refused;
    const Client& client = std::get<Client>(auth);
    // The body size is checked after authorization, so a caller without a token gets the token
    // problem even with an oversized body.
    if (request.BodyTooLarge)
        return Problem(HttpProblem::BodyTooLarge, request);
    // Blanks around the key are dropped. An empty key or one over 255 characters is refused, so
    // every issued card has a key to retry under.
    const std::string key(Trim(request.IdempotencyKey));
    if (key.empty() || key.size() > MaxIdempotencyKey)
        return Problem(HttpProblem::NoIdempotencyKey, request);
    const auto read = ReadHttpKeyBody(request.Body);
    if (const auto* wrong = std::get_if<HttpFieldError>(&read))
        return Problem(HttpProblem::BadBody, request,
                       (wrong->Field.empty() ? "" : wrong->Field + ": ") + wrong->Why);
    HttpKeyBody body = std::get<HttpKeyBody>(read);

    if (NoSuchEncoder(body.Encoder))
        return Problem(HttpProblem::UnknownEncoder, request, std::to_string(body.Encoder));
    LockRoom room;
    // The room comes either as a number looked up in the room map or as raw building, floor and
    // room codes. Only the raw room code's length is checked here, against RoomMap::MaxRoomCode.
    if (const auto* number = std::get_if<std::string>(&body.Room)) {
        const auto found = rooms_.Find(*number);
        if (!found)
            return Problem(HttpProblem::UnknownRoom, request, *number);
        room = *found;
    } else {
        const auto& codes = std::get<HttpRoomCodes>(body.Room);
        if (codes.Room.size() > RoomMap::MaxRoomCode)
            return Problem(HttpProblem::BadBody, request, "room.room: at most 8 characters");
        room = LockRoom{codes.Building, codes.Floor, codes.Room};
    }
    const TDateTime now = cards_.Clock.Now();
    // A missing check-in means now, and the check-out must come strictly later. With check-in at
    // 10:00, a check-out of 10:00 is refused and 10:01 passes.
    const TDateTime checkIn = body.CheckIn.value_or(now);
    if (body.CheckOut <= checkIn)
        return Problem(HttpProblem::BadBody, request, "checkOut: not after the check-in");

    CardOrder order;
    order.Kind = CardOrderKind::Issue;
    order.Encoder = body.Encoder;
    CardIssue& issue = order.Issue;
    issue.RegisterId = body.RegisterId;
    issue.RoomBuildingCode = room.Building;
    issue.RoomFloorCode = room.Floor;
    issue.RoomNo = room.Room;
    issue.GuestName = body.Guest;
    issue.CheckInTime = checkIn;
    issue.CheckOutTime = body.CheckOut;
    issue.IsCopy = body.Copy;
    order.From = Requester{"http", client.Name};
    order.What = "POST /v1/keys";
    // The store keys on the scoped form: client "kiosk-1" with key "K" gives "kiosk-1 K".
    const std::string scoped = ScopedKey(client.Name, key);
    order.IdempotencyKey = scoped;
    // This desk's card is written under an intent the claim names, so that
    // a start after a crash learns what became of it.
    const bool local = body.Encoder == service_.Encoders().LocalId();
    // Only the local encoder gets an intent token. A remote desk's order carries none, so
    // SettleLeftKeys can never treat its claim as unwritten.
    if (local)
        issue.IntentToken = TDoorlockRecordManager::NewIntentToken();
    const std::string encoderText = std::to_string(body.Encoder);
    const std::string roomKey = issue.RoomKey();
    // written captures copies of body, room and issue. It builds both the claim's placeholder
    // answer (card 0) and the final 201 answer.
    const auto written = [body, room, issue](std::int64_t cardNo) {
        return json{{"cardNo", cardNo},
                    {"encoder", body.Encoder},
                    {"room", RoomJson(room)},
                    {"checkIn", HttpTimeText(issue.CheckInTime)},
                    {"checkOut", HttpTimeText(issue.CheckOutTime)}};
    };

    // The key is claimed before the encoder is asked, so that a retry, here
    // or at another desk, never writes a second card.
    const std::string hash = BodyHash(request.Body);
    // The claim holds status 0 and the placeholder answer. IdempotencyKeyLife is converted to
    // TDateTime's day units (24 hours gives 1.0) to set the age before which keys count as
    // expired. The intent token is stored with the claim.
    const auto claim = cards_.RecordManager.ClaimIdempotencyKey(
        scoped, IdempotentOutcome{hash, 0, Dump(written(0))}, now,
        now - std::chrono::duration<double, std::ratio<86400>>(IdempotencyKeyLife).count(),
        issue.IntentToken);
    if (claim.Failed)
        return Problem(HttpProblem::StoreDown, request);
    // A kept claim means the key was seen before. A different body hash is a reuse of the key,
    // status 0 means no answer is settled yet, and otherwise the stored answer is replayed byte
    // for byte.
    if (claim.Kept) {
        if (claim.Kept->BodyHash != hash)
            return Problem(HttpProblem::KeyReused, request);
        if (claim.Kept->Status == 0)
            return Problem(HttpProblem::KeyInProgress, request);
        Log(client.Name + ": the answer to idempotency key " + ShowControlBytes(key) + " again");
        return HttpResponse{claim.Kept->Status,
                            claim.Kept->Status >= 400 ? ProblemJson : Json,
                            claim.Kept->Answer,
                            {}};
    }
    Log(client.Name + ": issue room " + ShowControlBytes(roomKey) + " on encoder " + encoderText);

    // request and the rest are copied into the lambda because the outcome may arrive after Handle
    // has returned.
    auto answer = [this, request, client, key = scoped, hash, encoderText, roomKey,
                   written](const CardOutcome& outcome) {
        // A fresh write and a copy write both count as success.
        if (outcome.Situation != CardSituation::Written &&
            outcome.Situation != CardSituation::CopyWritten) {
            // Nothing was written: the key goes, so that the kiosk may try again.
            cards_.RecordManager.SettleIdempotencyKey(key, {});
            Log(client.Name + ": room " + ShowControlBytes(roomKey) + " not written (" +
                CardSituationName(outcome.Situation) + ")");
            return Failure(outcome, request, encoderText);
        }
        HttpResponse response = JsonAnswer(201, written(outcome.CardNo));
        monitor_->CardIssued(cards_.Clock.Now());
        // The 201 answer is stored under the key before it is returned, so a retry with the same
        // body gets the same card number instead of a second card.
        cards_.RecordManager.SettleIdempotencyKey(key, IdempotentOutcome{hash, 201, response.Body});
        Log(client.Name + ": room " + ShowControlBytes(roomKey) + " card " +
            std::to_string(outcome.CardNo));
        return response;
    };
    return Order(std::move(order), std::move(answer), done);
}

std::optional<HttpResponse> HttpApi::ReadCard(const HttpRequest& request, std::int32_t number,
                                              const Done& done) {
    const std::string encoderText = std::to_string(number);
    CardOrder order;
    order.Kind = CardOrderKind::ReadCard;
    order.Encoder = number;
    // A read records no client name.
    order.From = Requester{"http", {}};
    order.What = "GET /v1/encoders/" + encoderText + "/card";
    auto answer = [this, request, encoderText](const CardOutcome& outcome) {
        if (outcome.Situation != CardSituation::Read)
            return Failure(outcome, request, encoderText);
        // As for a FIAS KZ: card numbers repeat, so only what the card holds
        // is answered, and the guest and the register only from a record of
        // that number, room and check-out. Another desk's read gives the
        // number alone.
        const CardRead& card = outcome.Card;
        // A card number of 0 with no room code counts as no card.
        if (outcome.CardNo == 0 && !card.RoomCode)
            return Problem(HttpProblem::NoCard, request, encoderText);
        json body = {{"cardNo", outcome.CardNo}};
        if (card.RoomCode && card.CheckOut) {
            // The room is shown as its number when the map knows the code, otherwise as the raw
            // code.
            body["room"] = rooms_.RoomNumber(*card.RoomCode).value_or(*card.RoomCode);
            body["checkOut"] = HttpTimeText(*card.CheckOut);
            if (card.RegisterId)
                body["registerId"] = *card.RegisterId;
            if (card.GuestName)
                body["guest"] = *card.GuestName;
        }
        return JsonAnswer(200, body);
    };
    return Order(std::move(order), std::move(answer), done);
}

std::optional<HttpResponse> HttpApi::EraseCard(const HttpRequest& request, std::int32_t number,
                                               const Done& done) {
    const std::string encoderText = std::to_string(number);
    CardOrder order;
    order.Kind = CardOrderKind::Erase;
    order.Encoder = number;
    order.From = Requester{"http", {}};
    order.What = "POST /v1/encoders/" + encoderText + "/erase";
    auto answer = [this, request, encoderText, number](const CardOutcome& outcome) {
        // Only the Erased situation counts as success; the answer echoes the encoder number.
        if (outcome.Situation != CardSituation::Erased)
            return Failure(outcome, request, encoderText);
        return JsonAnswer(200, json{{"encoder", number}, {"erased", true}});
    };
    return Order(std::move(order), std::move(answer), done);
}

// No encoder is named: the order ends the stay for the room key. Busy here means earlier
// check-outs are waiting, so it gets its own retryable problem rather than EncoderBusy.
std::optional<HttpResponse> HttpApi::CheckOut(const HttpRequest& request, const std::string& number,
                                              const Client& client, const Done& done) {
    const auto room = rooms_.Find(number);
    if (!room)
        return Problem(HttpProblem::UnknownRoom, request, number);
    CardOrder order;
    order.Kind = CardOrderKind::EndStay;
    order.RoomKey = room->Building + room->Floor + room->Room;
    order.From = Requester{"http", client.Name};
    order.What = "POST /v1/rooms/" + number + "/checkout";
    auto answer = [this, request, number](const CardOutcome& outcome) {
        if (outcome.Situation == CardSituation::Busy)
            return Problem(HttpProblem::CheckOutsWaiting, request);
        if (outcome.Situation != CardSituation::StayEnded)
            return Failure(outcome, request, {});
        Log("POST /v1/rooms/" + ShowControlBytes(number) + "/checkout");
        // 204 carries no body and no content type.
        return HttpResponse{204, "", "", {}};
    };
    return Order(std::move(order), std::move(answer), done);
}

// An encoder counts as missing only when the service knows no route to it and it is not a desk
// whose registration is pending. A pending one gets its order, and the service answers for it.
bool HttpApi::NoSuchEncoder(std::int32_t encoder) const {
    // One whose desk has not registered yet may come: the service says so.
    const EncoderRoute route = service_.Encoders().Find(encoder);
    return route.At == EncoderRoute::Where::Unknown && !route.NotRegistered;
}

std::optional<WayState> HttpApi::Way(const std::string& name) const {
    // Without a Ways source, or without a way of that name, there is no state; a match is copied
    // out.
    if (facts_.Ways)
        for (WayState& way : facts_.Ways())
            if (way.Name == name)
                return way;
    return std::nullopt;
}

// try_lock on the gate tells whether a card operation holds the local encoder at this moment. The
// lock is released at once, so the flag is only a snapshot and never blocks.
std::string HttpApi::StatusJson() {
    json status;
    status["version"] = facts_.Version;
    status["upSince"] = HttpTimeText(facts_.UpSince);
    bool busy = true;
    if (cards_.Gate.try_lock()) {
        busy = false;
        cards_.Gate.unlock();
    }
    status["encoder"] = {{"number", service_.Encoders().LocalId()},
                         {"present", cards_.Doorlock != nullptr},
                         {"busy", busy}};
    json desks = json::array();
    for (const auto& [id, desk] : service_.Encoders().Remote()) {
        // A reachability the probe does not know yet is null, not false.
        const auto reachable = probe_->Reachable(id);
        desks.push_back({{"encoder", id},
                         {"address", desk.Text()},
                         {"reachable", reachable ? json(*reachable) : json(nullptr)}});
    }
    status["desks"] = desks;
    // Without a link, "none" since the start.
    WayState none;
    none.State = "none";
    none.Since = facts_.UpSince;
    const WayState link = Way("fias").value_or(none);
    status["fias"] = {{"role", facts_.LinkRole},
                      {"running", link.State == "connected"},
                      {"state", link.State},
                      {"since", HttpTimeText(link.Since)}};
    // An outbox depth that cannot be read is null.
    const auto outbox = cards_.RecordManager.OutboxDepth();
    status["store"] = {{"kind", facts_.StoreKind},
                       {"online", cards_.RecordManager.IsOpen()},
                       {"outboxDepth", outbox ? json(*outbox) : json(nullptr)}};
    return Dump(status);
}

HttpResponse HttpApi::Metrics(const HttpRequest& request) {
    // A scraper on this machine needs no token; a browser's page of
    // another site, though its name points here, does.
    if (!request.FromLoopback || !LoopbackHostHeader(request.Host) ||
        !request.Authorization.empty()) {
        // A token is needed unless the connection is loopback, the Host is a loopback name and no
        // Authorization is sent. A header that is sent is always checked, so a wrong token is
        // refused even from this machine.
        const auto auth = Authorize(request, ScopeStatus);
        if (const auto* refused = std::get_if<HttpResponse>(&auth))
            return *refused;
    }
    WayState none;
    none.State = "none";
    const WayState link = Way("fias").value_or(none);
    // The desk's own metrics come first, and the link and store gauges are appended in the same
    // text format.
    std::string text = cards_.Metrics ? cards_.Metrics->MetricsText() : std::string();
    text += "# HELP keyvane_fias_link_up Whether the FIAS link runs.\n"
            "# TYPE keyvane_fias_link_up gauge\n"
            "keyvane_fias_link_up " +
            std::string(link.State == "connected" ? "1" : "0") + "\n";
    // One series for each state, the one the link is in at 1.
    text += "# HELP keyvane_fias_link_state The FIAS link's state.\n"
            "# TYPE keyvane_fias_link_state gauge\n";
    // When the link's state is one of these four, exactly one series is 1; any other state leaves
    // all four at 0.
    for (const char* state : {"none", "disconnected", "waiting", "connected"})
        text += std::string("keyvane_fias_link_state{state=\"") + state + "\"} " +
                (link.State == state ? "1" : "0") + "\n";
    text += "# HELP keyvane_record_store_online Whether the record store answers.\n"
            "# TYPE keyvane_record_store_online gauge\n"
            "keyvane_record_store_online " +
            std::string(cards_.RecordManager.IsOpen() ? "1" : "0") + "\n";
    // Left out when the outbox does not read (logged): no figure rather than a wrong one.
    if (const auto outbox = cards_.RecordManager.OutboxDepth())
        text += "# HELP keyvane_outbox_depth Records waiting in the outbox for the shared store.\n"
                "# TYPE keyvane_outbox_depth gauge\n"
                "keyvane_outbox_depth " +
                std::to_string(*outbox) + "\n";
    return HttpResponse{200, "text/plain; version=0.0.4; charset=utf-8", text, {}};
}

HttpResponse HttpApi::Page(const HttpRequest& request) {
    // With no valid cookie, the login form is served with 200 so the browser shows it. A token
    // without ScopeStatus is treated like no token, but an unreadable token file is still a
    // problem.
    const std::string token = CookieToken(request.Cookie);
    const auto lookup = token.empty() ? HttpTokenFile::Lookup{} : tokens_.Find(token);
    if (lookup.Unreadable)
        return Problem(HttpProblem::TokensUnreadable, request);
    const auto& client = lookup.Found;
    if (!client || (client->Scopes & ScopeStatus) == 0)
        return HttpResponse{200,
                            "text/html; charset=utf-8",
                            HttpLoginPage(false),
                            {{"Content-Security-Policy", PagePolicy}}};
    return HttpResponse{200,
                        "text/html; charset=utf-8",
                        HttpStatusPage(json::parse(StatusJson()), monitor_->LastOperations(),
                                       monitor_->CardsToday(cards_.Clock.Now())),
                        {{"Content-Security-Policy", PagePolicy}}};
}

HttpResponse HttpApi::Login(const HttpRequest& request) {
    // A page of another site must not log this browser in with a token of
    // its own choosing.
    if (!FromOwnPage(request))
        return Problem(HttpProblem::CrossOrigin, request);
    // A valid token from the form is set verbatim as the cookie. HttpOnly keeps page scripts from
    // reading it, and SameSite=Strict keeps other sites' requests from carrying it.
    const std::string token = FormValue(request.Body, "token");
    const auto lookup = token.empty() ? HttpTokenFile::Lookup{} : tokens_.Find(token);
    if (lookup.Unreadable)
        return Problem(HttpProblem::TokensUnreadable, request);
    const auto& client = lookup.Found;
    if (!client || (client->Scopes & ScopeStatus) == 0)
        return HttpResponse{401,
                            "text/html; charset=utf-8",
                            HttpLoginPage(true),
                            {{"Content-Security-Policy", PagePolicy}}};
    std::string cookie =
        std::string(CookieName) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
    // Secure is added only on a secure connection, since browsers send a Secure cookie back only
    // over one.
    if (request.Secure)
        cookie += "; Secure";
    Log(client->Name + ": logged in to the status page");
    // 303 makes the browser fetch "/" with GET, where Page reads the new cookie.
    return HttpResponse{303, "", "", {{"Location", "/"}, {"Set-Cookie", cookie}}};
}

// Resolves each unexpired claim with no settled answer. A key is let go when no card was written,
// keeps the card's answer when the intent records one, and otherwise is fixed to an
// outcome-unknown problem, so retries never write a second card.
void HttpApi::SettleLeftKeys() {
    const TDateTime now = cards_.Clock.Now();
    const auto left = cards_.RecordManager.LeftIdempotencyKeys(
        now - std::chrono::duration<double, std::ratio<86400>>(IdempotencyKeyLife).count());
    // When the store cannot list the keys, they stay claimed with status 0.
    if (!left) {
        Log("idempotency keys left by the last run are not settled (the record store did not "
            "answer): their retries are answered 409 until the keys expire");
        return;
    }
    for (const TDoorlockRecordManager::LeftKey& claimed : *left) {
        // "kiosk-1 K": the client, and its key as it sent it.
        const std::size_t blank = claimed.Key.find(' ');
        const std::string whose =
            (blank == std::string::npos ? std::string("-") : claimed.Key.substr(0, blank)) +
            ": idempotency key " +
            ShowControlBytes(blank == std::string::npos ? claimed.Key
                                                        : claimed.Key.substr(blank + 1)) +
            " left by the last run: ";
        const std::optional<IntentState>& intent = claimed.Intent;
        // No card is written before its intent is stored.
        const bool nothingWritten =
            !claimed.IntentToken.empty() &&
            (!intent ||
             (intent->Closed && intent->Outcome == TDoorlockRecordManager::IntentNotWritten));
        if (nothingWritten) {
            cards_.RecordManager.SettleIdempotencyKey(claimed.Key, {});
            Log(whose + "no card was written, the key is let go");
            continue;
        }
        // 0: the intent holds no card number.
        const std::int64_t cardNo =
            intent ? ReadDecimalIn(intent->CardNo, 1, std::numeric_limits<std::int64_t>::max())
                         .value_or(0)
                   : 0;
        const std::string number = std::to_string(cardNo);
        if (intent && intent->Closed && intent->Outcome == TDoorlockRecordManager::IntentWritten &&
            cardNo != 0) {
            // The placeholder answer stored at claim time (card 0) is patched with the real
            // number. If it does not parse as an object, the key falls through to outcome-unknown.
            json answer = json::parse(claimed.Claim.Answer, nullptr, false);
            if (answer.is_object()) {
                answer["cardNo"] = cardNo;
                cards_.RecordManager.SettleIdempotencyKey(
                    claimed.Key, IdempotentOutcome{claimed.Claim.BodyHash, 201, Dump(answer)});
                Log(whose + "card " + number + " was written, the key keeps its answer");
                continue;
            }
        }
        // In the language of the desk: the answer is kept for every retry.
        const HttpLanguage language = facts_.Language;
        // The suffix, for example " (card 42)" in English, follows the desk's language and is
        // empty when no number is known.
        const std::string card = cardNo == 0                         ? std::string()
                                 : language == HttpLanguage::Chinese ? "（卡号 " + number + "）"
                                                                     : " (card " + number + ")";
        // The answer is fixed now, so later retries get this language, not their own
        // Accept-Language.
        json problem = json::parse(HttpProblemBody(HttpProblem::OutcomeUnknown, language, card));
        // cardNo is added as an extra member so a client can still match the card.
        if (cardNo != 0)
            problem["cardNo"] = cardNo;
        cards_.RecordManager.SettleIdempotencyKey(
            claimed.Key,
            IdempotentOutcome{claimed.Claim.BodyHash,
                              HttpProblemStatus(HttpProblem::OutcomeUnknown), Dump(problem)});
        Log(whose + "whether its card was written is not known" +
            (cardNo != 0 ? " (card " + number + ")" : std::string()) +
            ", the key answers outcome-unknown");
    }
}

} // namespace keyvane
