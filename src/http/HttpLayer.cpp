#include "http/HttpLayer.h"

#include "desk/MessageSink.h"
#include "device/CardOperations.h"
#include "fias/FiasOptions.h"
#include "fias/FiasRooms.h"
#include "http/HttpApi.h"
#include "http/HttpOptions.h"
#include "http/HttpServer.h"
#include "http/HttpTokens.h"
#include "log/LogFile.h"

namespace keyvane {

struct HttpLayer::Parts {
    // In the order they are needed: the server uses the API, which uses the rest.
    const HttpOptions options;
    const FiasOptions fias;
    const FiasRooms rooms;
    TLogFile& log;
    HttpTokenFile tokens;
    HttpApi api;
    HttpServer server;

    Parts(const HttpOptions& o, const FiasOptions& f, const FiasRooms& r, const CardContext& cards,
          const std::string& allowed, const HttpDeskFacts& facts)
        : options(o), fias(f), rooms(r), log(cards.LogFile), tokens(o.TokensFile),
          api(cards, fias, rooms, tokens, facts), server(options, allowed, api) {}
};

HttpLayer::HttpLayer(const HttpOptions& options, const FiasOptions& fias, const FiasRooms& rooms,
                     const CardContext& cards, const std::string& allowedClients,
                     const HttpDeskFacts& facts)
    : parts_(std::make_unique<Parts>(options, fias, rooms, cards, allowedClients, facts)) {}

HttpLayer::~HttpLayer() = default;

void HttpLayer::Start(MessageSink& sink) {
    parts_->server.Start();
    const std::string line = parts_->server.StartLine();
    parts_->log.WriteLog(line);
    sink.AddLine(line);
}

void HttpLayer::BeginStop() {
    parts_->api.BeginStop();
}

bool HttpLayer::Stop(std::chrono::steady_clock::time_point deadline, MessageSink& sink) {
    if (!parts_->server.Stop(deadline))
        return false;
    parts_->log.WriteLog("HTTP API stopped");
    sink.AddLine("HTTP API stopped");
    return true;
}

bool HttpLayer::WaitForRequests(std::chrono::milliseconds wait) {
    return parts_->api.WaitForRequests(std::chrono::steady_clock::now() + wait);
}

std::uint16_t HttpLayer::Port() const {
    return parts_->server.Port();
}

} // namespace keyvane
