#include "http/HttpApi.h"

#include "client/DoorClient.h"
#include "common/ClientFilter.h"
#include "common/Clock.h"
#include "common/DateTime.h"
#include "common/DeskMetrics.h"
#include "common/JobThread.h"
#include "common/TextConvert.h"
#include "common/WakeEvent.h"
#include "device/CardOperations.h"
#include "fias/FiasKeyService.h"
#include "fias/FiasOptions.h"
#include "fias/FiasRooms.h"
#include "http/HttpKeyBody.h"
#include "http/HttpMonitor.h"
#include "http/HttpStatusPage.h"
#include "http/HttpTokens.h"
#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <exception>
#include <variant>

namespace keyvane {
namespace {

using nlohmann::json;

constexpr const char* Json = "application/json";
constexpr const char* ProblemJson = "application/problem+json";
// An idempotency key as a client may send it.
constexpr std::size_t MaxIdempotencyKey = 255;

std::string Dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

HttpResponse JsonAnswer(int status, const json& body) {
    return HttpResponse{status, Json, Dump(body), {}};
}

json RoomJson(const FiasRoom& room) {
    return {{"building", room.Building}, {"floor", room.Floor}, {"room", room.Room}};
}

std::string BodyHash(const std::string& body) {
    return HttpTokens::Hash(body);
}

// "/v1/encoders/12/card" split at its slashes.
std::vector<std::string> Segments(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// The token in the status page's cookie.
constexpr const char* CookieName = "kv_token";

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
    while (at <= body.size()) {
        const std::size_t end = std::min(body.find('&', at), body.size());
        const std::string part = body.substr(at, end - at);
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

// Whether the desk's port takes a connection within a short while.
bool Reachable(const FiasAddress& desk) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(desk.Host.c_str(), std::to_string(desk.Port).c_str(), &hints, &found) != 0)
        return false;
    bool reached = false;
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
            reached = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            reached = ::poll(&p, 1, 500) == 1 &&
                      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return reached;
}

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

struct HttpApi::Client {
    std::string Name;
    unsigned Scopes = 0;
};

// Jobs one at a time, on a thread of its own that waits for the next.
HttpApi::HttpApi(const CardContext& cards, const FiasOptions& fias, const FiasRooms& rooms,
                 HttpTokenFile& tokens, HttpDeskFacts facts)
    : cards_(cards), fias_(fias), rooms_(rooms), tokens_(tokens), facts_(std::move(facts)),
      monitor_(std::make_unique<HttpMonitor>()), cancel_(std::make_unique<WakeEvent>()) {
    // One request at a time on each encoder; check-outs wait their turn.
    workers_.emplace(fias.EncoderId, std::make_unique<JobThread>(1));
    for (const auto& [id, desk] : fias.RemoteEncoders)
        workers_.emplace(id, std::make_unique<JobThread>(1));
    endWorker_ = std::make_unique<JobThread>(0);
}

HttpApi::~HttpApi() {
    cancel_->Raise();
    workers_.clear(); // joins each, after its jobs
    endWorker_.reset();
}

void HttpApi::BeginStop() {
    stopping_ = true;
    cancel_->Raise();
}

bool HttpApi::WaitForRequests(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return idle_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

void HttpApi::Log(const std::string& line) const {
    cards_.LogFile.WriteLog("HTTP " + line);
}

HttpResponse HttpApi::Problem(HttpProblem problem, const HttpRequest& request,
                              const std::string& subject) const {
    const HttpLanguage fallback = fias_.FiasLanguage == FiasTextLanguage::English
                                      ? HttpLanguage::English
                                      : HttpLanguage::Chinese;
    HttpResponse response{
        HttpProblemStatus(problem),
        ProblemJson,
        HttpProblemBody(problem, ChooseHttpLanguage(request.AcceptLanguage, fallback), subject),
        {}};
    if (problem == HttpProblem::EncoderBusy || problem == HttpProblem::KeyInProgress)
        response.Headers.emplace_back("Retry-After", "1");
    if (problem == HttpProblem::NoToken)
        response.Headers.emplace_back("WWW-Authenticate", "Bearer");
    return response;
}

std::variant<HttpApi::Client, HttpResponse> HttpApi::Authorize(const HttpRequest& request,
                                                               unsigned scope) {
    constexpr std::string_view bearer = "Bearer ";
    const std::string_view header = Trim(request.Authorization);
    if (!header.starts_with(bearer))
        return Problem(HttpProblem::NoToken, request);
    std::string problem;
    const auto client = tokens_.Find(Trim(header.substr(bearer.size())), &problem);
    if (!problem.empty())
        Log("token file does not read, nobody is let in: " + problem);
    if (!client)
        return Problem(HttpProblem::NoToken, request);
    if ((client->Scopes & scope) == 0)
        return Problem(HttpProblem::NoScope, request);
    return Client{client->Name, client->Scopes};
}

bool HttpApi::Start(JobThread& worker, std::function<HttpResponse()> job, Done done) {
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    auto run = [this, job = std::move(job), done = std::move(done)]() -> std::function<void()> {
        HttpResponse response;
        try {
            response = job();
        } catch (const std::exception& e) {
            Log(std::string("request failed: ") + e.what());
            response = HttpResponse{500, "text/plain", "", {}};
        }
        // Answered once the encoder is free, so that the kiosk's next
        // request does not find it busy.
        return [this, done, response = std::move(response)]() mutable {
            done(std::move(response));
            {
                std::lock_guard lock(mutex_);
                --running_;
            }
            idle_.notify_all();
        };
    };
    if (worker.TryRun(0, std::move(run)))
        return true;
    std::lock_guard lock(mutex_);
    --running_;
    return false;
}

std::string HttpApi::KindOf(const HttpRequest& request) {
    const std::vector<std::string> path = Segments(request.Path);
    if (path.size() == 2 && path[0] == "v1" && path[1] == "keys")
        return "issue";
    if (path.size() == 4 && path[1] == "encoders")
        return path[3] == "card" ? "read" : "erase";
    if (path.size() == 4 && path[1] == "rooms")
        return "checkout";
    if (request.Path == "/v1/status")
        return "status";
    if (request.Path == "/metrics")
        return "metrics";
    if (request.Path == "/v1/openapi.json")
        return "openapi";
    if (request.Path == "/" || request.Path == "/login")
        return "page";
    return "other";
}

std::optional<HttpResponse> HttpApi::Handle(const HttpRequest& request, Done done) {
    const std::string kind = KindOf(request);
    // The card operations are the status page's last operations, by client.
    const bool operation =
        kind == "issue" || kind == "read" || kind == "erase" || kind == "checkout";
    std::string client = "-";
    if (operation && request.Authorization.starts_with("Bearer "))
        if (const auto found =
                tokens_.Find(Trim(std::string_view(request.Authorization).substr(7))))
            client = found->Name;
    auto tally = [this, kind, operation, client, path = request.Path](int status) {
        if (cards_.Metrics)
            cards_.Metrics->Request(DeskInterface::Http, kind, std::to_string(status));
        if (operation)
            monitor_->Record(cards_.Clock.Now(), client, kind, path, status);
    };
    auto answer = Route(request, kind, [tally, done](HttpResponse response) {
        tally(response.Status);
        done(std::move(response));
    });
    if (answer)
        tally(answer->Status);
    return answer;
}

std::optional<HttpResponse> HttpApi::Route(const HttpRequest& request, const std::string& kind,
                                           Done done) {
    if (stopping_)
        return Problem(HttpProblem::Stopping, request);
    if (kind == "openapi") {
        if (request.Method != "GET")
            return Problem(HttpProblem::MethodNotAllowed, request);
        return HttpResponse{200, Json, OpenApiDocument(), {}};
    }
    if (kind == "status") {
        if (request.Method != "GET")
            return Problem(HttpProblem::MethodNotAllowed, request);
        const auto auth = Authorize(request, ScopeStatus);
        if (const auto* refused = std::get_if<HttpResponse>(&auth))
            return *refused;
        return HttpResponse{200, Json, StatusJson(), {}};
    }
    if (kind == "metrics") {
        if (request.Method != "GET")
            return Problem(HttpProblem::MethodNotAllowed, request);
        return Metrics(request);
    }
    if (request.Path == "/" && request.Method == "GET")
        return Page(request);
    if (request.Path == "/login" && request.Method == "POST")
        return Login(request);
    const std::vector<std::string> path = Segments(request.Path);
    const bool post = request.Method == "POST";
    const bool get = request.Method == "GET";
    if (path.size() == 2 && path[0] == "v1" && path[1] == "keys") {
        if (!post)
            return Problem(HttpProblem::MethodNotAllowed, request);
        return IssueKey(request, done);
    }
    if (path.size() == 4 && path[0] == "v1" && path[1] == "encoders" &&
        (path[3] == "card" || path[3] == "erase")) {
        const bool read = path[3] == "card";
        if (read ? !get : !post)
            return Problem(HttpProblem::MethodNotAllowed, request);
        const auto auth = Authorize(request, read ? ScopeRead : ScopeKeys);
        if (const auto* refused = std::get_if<HttpResponse>(&auth))
            return *refused;
        const auto encoder = EncoderNumber(path[2]);
        if (!encoder || fias_.Encoder(path[2]).At == FiasEncoder::Where::Unknown)
            return Problem(HttpProblem::UnknownEncoder, request, path[2]);
        return read ? ReadCard(request, *encoder, done) : EraseCard(request, *encoder, done);
    }
    if (path.size() == 4 && path[0] == "v1" && path[1] == "rooms" && path[3] == "checkout") {
        if (!post)
            return Problem(HttpProblem::MethodNotAllowed, request);
        const auto auth = Authorize(request, ScopeKeys);
        if (const auto* refused = std::get_if<HttpResponse>(&auth))
            return *refused;
        return CheckOut(request, path[2], done);
    }
    return Problem(HttpProblem::NotFound, request);
}

std::optional<HttpResponse> HttpApi::IssueKey(const HttpRequest& request, const Done& done) {
    const auto auth = Authorize(request, ScopeKeys);
    if (const auto* refused = std::get_if<HttpResponse>(&auth))
        return *refused;
    const Client& client = std::get<Client>(auth);
    if (request.BodyTooLarge)
        return Problem(HttpProblem::BodyTooLarge, request);
    const std::string key(Trim(request.IdempotencyKey));
    if (key.empty() || key.size() > MaxIdempotencyKey)
        return Problem(HttpProblem::NoIdempotencyKey, request);
    const auto read = ReadHttpKeyBody(request.Body);
    if (const auto* wrong = std::get_if<HttpFieldError>(&read))
        return Problem(HttpProblem::BadBody, request,
                       (wrong->Field.empty() ? "" : wrong->Field + ": ") + wrong->Why);
    HttpKeyBody body = std::get<HttpKeyBody>(read);

    const FiasEncoder encoder = fias_.Encoder(std::to_string(body.Encoder));
    if (encoder.At == FiasEncoder::Where::Unknown)
        return Problem(HttpProblem::UnknownEncoder, request, std::to_string(body.Encoder));
    FiasRoom room;
    if (const auto* number = std::get_if<std::string>(&body.Room)) {
        const auto found = rooms_.Find(*number);
        if (!found)
            return Problem(HttpProblem::UnknownRoom, request, *number);
        room = *found;
    } else {
        const auto& codes = std::get<HttpRoomCodes>(body.Room);
        if (codes.Room.size() > FiasRooms::MaxRoomCode)
            return Problem(HttpProblem::BadBody, request, "room.room: at most 8 characters");
        room = FiasRoom{codes.Building, codes.Floor, codes.Room};
    }
    const TDateTime now = cards_.Clock.Now();
    const TDateTime checkIn = body.CheckIn.value_or(now);
    if (body.CheckOut <= checkIn)
        return Problem(HttpProblem::BadBody, request, "checkOut: not after the check-in");

    // The key is claimed before the encoder is asked, so that a retry, here
    // or at another desk, never writes a second card.
    const std::string hash = BodyHash(request.Body);
    const auto claim = cards_.RecordManager.ClaimIdempotencyKey(
        key, IdempotentOutcome{hash, 0, {}}, now,
        now - std::chrono::duration<double, std::ratio<86400>>(IdempotencyKeyLife).count());
    if (claim.Failed)
        return Problem(HttpProblem::StoreDown, request);
    if (claim.Kept) {
        if (claim.Kept->BodyHash != hash)
            return Problem(HttpProblem::KeyReused, request);
        if (claim.Kept->Status == 0)
            return Problem(HttpProblem::KeyInProgress, request);
        Log(client.Name + ": the answer to idempotency key " + ShowControlBytes(key) + " again");
        return HttpResponse{claim.Kept->Status, Json, claim.Kept->Answer, {}};
    }

    CardIssue issue;
    issue.RegisterId = body.RegisterId;
    issue.RoomBuildingCode = room.Building;
    issue.RoomFloorCode = room.Floor;
    issue.RoomNo = room.Room;
    issue.GuestName = body.Guest;
    issue.CheckInTime = checkIn;
    issue.CheckOutTime = body.CheckOut;
    issue.IsCopy = body.Copy;
    const std::string encoderText = std::to_string(body.Encoder);

    auto job = [this, request, client, key, hash, issue, encoder, encoderText, room]() {
        Log(client.Name + ": issue room " + issue.RoomKey() + " on encoder " + encoderText);
        std::optional<std::int64_t> written;
        HttpProblem failure = HttpProblem::NotWritten;
        if (encoder.At == FiasEncoder::Where::Remote) {
            const DoorClient desk(encoder.Desk.Host, encoder.Desk.Port);
            try {
                const DoorReply reply =
                    desk.Send(DoorClient::IssueCardRequest(DeskIssueValues(issue)),
                              RemoteAnswerLimit, cancel_->Fd());
                if (reply.ResultCode == "200")
                    written = reply.CardNo;
            } catch (const DoorClientError& e) {
                Log("the desk of encoder " + encoderText + " did not answer: " + e.what());
                failure = HttpProblem::DeskDown;
            }
        } else {
            const std::unique_lock held(cards_.Gate, std::try_to_lock);
            if (!held) {
                cards_.RecordManager.SettleIdempotencyKey(key, {});
                return Problem(HttpProblem::EncoderBusy, request, encoderText);
            }
            std::int64_t cardNo = 0;
            if (CardOperations(cards_).IssueCard(held, issue, cardNo) == CardResult::Done)
                written = cardNo;
        }
        if (!written) {
            // Nothing was written: the key goes, so that the kiosk may try again.
            cards_.RecordManager.SettleIdempotencyKey(key, {});
            Log(client.Name + ": room " + issue.RoomKey() + " not written");
            return Problem(failure, request, encoderText);
        }
        const json answer = {{"cardNo", *written},
                             {"encoder", std::stoi(encoderText)},
                             {"room", RoomJson(room)},
                             {"checkIn", HttpTimeText(issue.CheckInTime)},
                             {"checkOut", HttpTimeText(issue.CheckOutTime)}};
        HttpResponse response = JsonAnswer(201, answer);
        monitor_->CardIssued(cards_.Clock.Now());
        if (cards_.Metrics)
            cards_.Metrics->CardIssued(DeskInterface::Http);
        cards_.RecordManager.SettleIdempotencyKey(key, IdempotentOutcome{hash, 201, response.Body});
        Log(client.Name + ": room " + issue.RoomKey() + " card " + std::to_string(*written));
        return response;
    };
    if (!Start(*workers_.at(body.Encoder), std::move(job), done)) {
        cards_.RecordManager.SettleIdempotencyKey(key, {});
        return Problem(HttpProblem::EncoderBusy, request, encoderText);
    }
    return std::nullopt;
}

std::optional<HttpResponse> HttpApi::ReadCard(const HttpRequest& request, std::int32_t number,
                                              const Done& done) {
    const std::string encoderText = std::to_string(number);
    const FiasEncoder encoder = fias_.Encoder(encoderText);
    auto job = [this, request, encoder, encoderText]() {
        std::int64_t cardNo = 0;
        std::optional<std::string> roomCode;
        std::optional<TDateTime> checkOut;
        if (encoder.At == FiasEncoder::Where::Remote) {
            const DoorClient desk(encoder.Desk.Host, encoder.Desk.Port);
            try {
                const DoorReply reply =
                    desk.Send(DoorClient::ReadCardRequest(), RemoteAnswerLimit, cancel_->Fd());
                if (reply.ResultCode != "200")
                    return Problem(HttpProblem::NoCard, request, encoderText);
                cardNo = reply.CardNo;
            } catch (const DoorClientError& e) {
                Log("the desk of encoder " + encoderText + " did not answer: " + e.what());
                return Problem(HttpProblem::DeskDown, request, encoderText);
            }
        } else {
            const std::unique_lock held(cards_.Gate, std::try_to_lock);
            if (!held)
                return Problem(HttpProblem::EncoderBusy, request, encoderText);
            GuestCard card;
            const CardResult result = CardOperations(cards_).ReadGuestCard(held, cardNo, card);
            if (result == CardResult::Failed)
                return Problem(HttpProblem::NoCard, request, encoderText);
            if (result != CardResult::Done)
                return Problem(HttpProblem::NotWritten, request, encoderText);
            roomCode = card.RoomNo;
            checkOut = card.CheckOut;
        }
        // As for a FIAS KZ: card numbers repeat, so only what the card holds
        // is answered, and the guest and the register only from a record of
        // that number, room and check-out (to the minute the card keeps).
        // Another desk's read gives the number alone.
        if (cardNo == 0 && !roomCode)
            return Problem(HttpProblem::NoCard, request, encoderText);
        json answer = {{"cardNo", cardNo}};
        if (roomCode && checkOut) {
            answer["room"] = rooms_.RoomNumber(*roomCode).value_or(*roomCode);
            answer["checkOut"] = HttpTimeText(*checkOut);
            std::optional<IssueCardRecord> record;
            if (cardNo != 0) // a failed issue is recorded with card 0
                record =
                    cards_.RecordManager.LatestIssueCardRecord(std::to_string(cardNo), *roomCode);
            const auto minute = [](TDateTime t) { return FormatDateTime("yyyymmddhhnn", t); };
            if (record && minute(record->CheckOutTime) == minute(*checkOut)) {
                if (!record->RegisterId.empty())
                    answer["registerId"] = record->RegisterId;
                if (!record->GuestName.empty())
                    answer["guest"] = record->GuestName;
            }
        }
        return JsonAnswer(200, answer);
    };
    if (!Start(*workers_.at(number), std::move(job), done))
        return Problem(HttpProblem::EncoderBusy, request, encoderText);
    return std::nullopt;
}

std::optional<HttpResponse> HttpApi::EraseCard(const HttpRequest& request, std::int32_t number,
                                               const Done& done) {
    const std::string encoderText = std::to_string(number);
    const FiasEncoder encoder = fias_.Encoder(encoderText);
    auto job = [this, request, encoder, encoderText, number]() {
        if (encoder.At == FiasEncoder::Where::Remote) {
            const DoorClient desk(encoder.Desk.Host, encoder.Desk.Port);
            try {
                const DoorReply reply =
                    desk.Send(DoorClient::EraseCardRequest(), RemoteAnswerLimit, cancel_->Fd());
                if (reply.ResultCode != "200")
                    return Problem(HttpProblem::NotWritten, request, encoderText);
            } catch (const DoorClientError& e) {
                Log("the desk of encoder " + encoderText + " did not answer: " + e.what());
                return Problem(HttpProblem::DeskDown, request, encoderText);
            }
        } else {
            const std::unique_lock held(cards_.Gate, std::try_to_lock);
            if (!held)
                return Problem(HttpProblem::EncoderBusy, request, encoderText);
            if (CardOperations(cards_).EraseCard(held) != CardResult::Done)
                return Problem(HttpProblem::NotWritten, request, encoderText);
        }
        return JsonAnswer(200, json{{"encoder", number}, {"erased", true}});
    };
    if (!Start(*workers_.at(number), std::move(job), done))
        return Problem(HttpProblem::EncoderBusy, request, encoderText);
    return std::nullopt;
}

std::optional<HttpResponse> HttpApi::CheckOut(const HttpRequest& request, const std::string& number,
                                              const Done& done) {
    const auto room = rooms_.Find(number);
    if (!room)
        return Problem(HttpProblem::UnknownRoom, request, number);
    auto job = [this, room = *room, number]() {
        // The stay is this desk's record store's; the gate keeps an issue of
        // the room from ending half before the stay and half after.
        const auto held = cards_.Gate.Hold();
        CardOperations(cards_).EndStay(held, room.Building + room.Floor + room.Room);
        Log("POST /v1/rooms/" + number + "/checkout");
        return HttpResponse{204, "", "", {}};
    };
    Start(*endWorker_, std::move(job), done);
    return std::nullopt;
}

std::string HttpApi::StatusJson() {
    json status;
    status["version"] = facts_.Version;
    status["upSince"] = HttpTimeText(facts_.UpSince);
    bool busy = true;
    if (cards_.Gate.try_lock()) {
        busy = false;
        cards_.Gate.unlock();
    }
    status["encoder"] = {
        {"number", fias_.EncoderId}, {"present", cards_.Doorlock != nullptr}, {"busy", busy}};
    json desks = json::array();
    for (const auto& [id, desk] : fias_.RemoteEncoders)
        desks.push_back(
            {{"encoder", id}, {"address", desk.Text()}, {"reachable", Reachable(desk)}});
    status["desks"] = desks;
    // Without a link, "none" since the start.
    const HttpLinkState link =
        facts_.LinkState ? facts_.LinkState() : HttpLinkState{"none", facts_.UpSince};
    status["fias"] = {{"role", facts_.LinkRole},
                      {"running", link.State == "connected"},
                      {"state", link.State},
                      {"since", HttpTimeText(link.Since)}};
    const auto outbox = cards_.RecordManager.OutboxDepth();
    status["store"] = {{"kind", facts_.StoreKind},
                       {"online", cards_.RecordManager.IsOpen()},
                       {"outboxDepth", outbox ? json(*outbox) : json(nullptr)}};
    return Dump(status);
}

HttpResponse HttpApi::Metrics(const HttpRequest& request) {
    // A scraper on this machine needs no token.
    if (!request.FromLoopback || !request.Authorization.empty()) {
        const auto auth = Authorize(request, ScopeStatus);
        if (const auto* refused = std::get_if<HttpResponse>(&auth))
            return *refused;
    }
    const HttpLinkState link = facts_.LinkState ? facts_.LinkState() : HttpLinkState{};
    std::string text = cards_.Metrics ? cards_.Metrics->MetricsText() : std::string();
    text += "# HELP keyvane_fias_link_up Whether the FIAS link runs.\n"
            "# TYPE keyvane_fias_link_up gauge\n"
            "keyvane_fias_link_up " +
            std::string(link.State == "connected" ? "1" : "0") + "\n";
    // One series for each state, the one the link is in at 1.
    text += "# HELP keyvane_fias_link_state The FIAS link's state.\n"
            "# TYPE keyvane_fias_link_state gauge\n";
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
    const std::string token = CookieToken(request.Cookie);
    const auto client = token.empty() ? std::nullopt : tokens_.Find(token);
    if (!client || (client->Scopes & ScopeStatus) == 0)
        return HttpResponse{200, "text/html; charset=utf-8", HttpLoginPage(false), {}};
    return HttpResponse{
        200,
        "text/html; charset=utf-8",
        HttpStatusPage(json::parse(StatusJson()), monitor_->LastOperations(),
                       monitor_->CardsToday(cards_.Clock.Now())),
        {{"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"}}};
}

HttpResponse HttpApi::Login(const HttpRequest& request) {
    const std::string token = FormValue(request.Body, "token");
    const auto client = token.empty() ? std::nullopt : tokens_.Find(token);
    if (!client || (client->Scopes & ScopeStatus) == 0)
        return HttpResponse{401, "text/html; charset=utf-8", HttpLoginPage(true), {}};
    std::string cookie =
        std::string(CookieName) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
    if (request.Secure)
        cookie += "; Secure";
    Log(client->Name + ": logged in to the status page");
    return HttpResponse{303, "", "", {{"Location", "/"}, {"Set-Cookie", cookie}}};
}

} // namespace keyvane
