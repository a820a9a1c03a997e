#pragma once

#include "desk/WayIn.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace keyvane {

struct CardContext;
class CardService;
class RoomMap;
struct HttpDeskFacts;
struct HttpOptions;
class MessageSink;

// The API for kiosks and apps as the runtime starts and stops it: its
// settings, the room mapping it shares with the FIAS link, the token file,
// the routes and the listener.
class HttpLayer : public WayIn {
  public:
    // A token file that does not read is logged; the API answers 503 until it does.
    HttpLayer(const HttpOptions& options, CardService& service, const RoomMap& rooms,
              const CardContext& cards, const std::string& allowedClients,
              const HttpDeskFacts& facts);
    ~HttpLayer() override;
    HttpLayer(const HttpLayer&) = delete;
    HttpLayer& operator=(const HttpLayer&) = delete;

    std::string Name() const override { return "http"; }
    // Settles the idempotency keys an earlier run left, then listens and
    // writes the start line; throws HttpServerError.
    void Start(MessageSink& sink) override;
    // New requests get 503 from now on.
    void BeginStop(std::chrono::steady_clock::time_point deadline) override;
    // The requests running get until `deadline`; false when one has not
    // ended (stuck in this desk's encoder). Writes the stop line.
    bool FinishStop(MessageSink& sink, std::chrono::steady_clock::time_point deadline) override;
    // After a FinishStop that returned false: whether they have ended within `wait`.
    bool WaitForRequests(std::chrono::milliseconds wait) override;
    WayState State() const override;
    std::uint16_t Port() const;

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace keyvane
