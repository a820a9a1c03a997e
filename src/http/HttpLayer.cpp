/*
 * Builds the HTTP way in and runs it for the runtime. Parts owns the options, its own copy of the
 * room map, the token file, the API and the server. Start settles the idempotency keys left by an
 * earlier run before the server listens. Stopping takes two steps: BeginStop makes the API answer
 * 503, then FinishStop stops the server by a deadline, and WaitForRequests can give stuck requests
 * more time.
 */
#include "http/HttpLayer.h"

#include "common/TcpSocket.h"
#include "desk/MessageSink.h"
#include "desk/RoomMap.h"
#include "device/CardOperations.h"
#include "http/HttpApi.h"
#include "http/HttpOptions.h"
#include "http/HttpServer.h"
#include "http/HttpTokens.h"
#include "log/LogFile.h"

namespace keyvane {

// Members are built in the order they are declared. So api gets the rooms and tokens already
// built, and server gets api; reordering the declarations would hand out references to unbuilt
// members.
struct HttpLayer::Parts {
    // In the order they are needed: the server uses the API, which uses the rest.
    const HttpOptions options;
    const RoomMap rooms;
    TLogFile& log;
    HttpTokenFile tokens;
    HttpApi api;
    HttpServer server;

    Parts(const HttpOptions& o, CardService& service, const RoomMap& r, const CardContext& cards,
          const std::string& allowed, const HttpDeskFacts& facts)
        : options(o), rooms(r), log(cards.LogFile),
          tokens(o.TokensFile,
                 [&log = cards.LogFile](const std::string& line) { log.WriteLog("HTTP " + line); }),
          api(service, cards, rooms, tokens, facts), server(options, allowed, api) {}
};

HttpLayer::HttpLayer(const HttpOptions& options, CardService& service, const RoomMap& rooms,
                     const CardContext& cards, const std::string& allowedClients,
                     const HttpDeskFacts& facts)
    : parts_(std::make_unique<Parts>(options, service, rooms, cards, allowedClients, facts)) {}

HttpLayer::~HttpLayer() = default;

void HttpLayer::Start(MessageSink& sink) {
    // What an earlier run left unsettled is known before the first retry.
    parts_->api.SettleLeftKeys();
    parts_->server.Start();
    const std::string line = parts_->server.StartLine();
    parts_->log.WriteLog(line);
    sink.AddLine(line);
}

// The deadline is not used here; only the API is told to refuse new requests.
void HttpLayer::BeginStop(std::chrono::steady_clock::time_point) {
    parts_->api.BeginStop();
}

bool HttpLayer::FinishStop(MessageSink& sink, std::chrono::steady_clock::time_point deadline) {
    // When the server has not stopped by the deadline, no stop line is written and the caller may
    // go on to WaitForRequests.
    if (!parts_->server.Stop(deadline))
        return false;
    parts_->log.WriteLog("HTTP API stopped");
    sink.AddLine("HTTP API stopped");
    return true;
}

bool HttpLayer::WaitForRequests(std::chrono::milliseconds wait) {
    return parts_->api.WaitForRequests(std::chrono::steady_clock::now() + wait);
}

WayState HttpLayer::State() const {
    WayState state;
    state.Name = Name();
    // A listening server has a port other than 0, so Running is derived from it.
    state.Running = parts_->server.Port() != 0;
    state.State = state.Running ? "listening" : "stopped";
    state.Transport = parts_->options.Tls() ? "tls" : "plain";
    state.KnownBy = "token";
    state.BindAddress = HostPortText(parts_->options.Host, parts_->options.Port);
    return state;
}

std::uint16_t HttpLayer::Port() const {
    return parts_->server.Port();
}

} // namespace keyvane
