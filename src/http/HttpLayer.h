#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace keyvane {

struct CardContext;
struct FiasOptions;
class FiasRooms;
struct HttpDeskFacts;
struct HttpOptions;
class MessageSink;

// The API for kiosks and apps as the runtime starts and stops it: its
// settings, the room mapping and encoders it shares with the FIAS link, the
// token file, the routes and the listener.
class HttpLayer {
  public:
    // Throws HttpTokensError when the token file does not read.
    HttpLayer(const HttpOptions& options, const FiasOptions& fias, const FiasRooms& rooms,
              const CardContext& cards, const std::string& allowedClients,
              const HttpDeskFacts& facts);
    ~HttpLayer();
    HttpLayer(const HttpLayer&) = delete;
    HttpLayer& operator=(const HttpLayer&) = delete;

    // Listens and writes the start line; throws HttpServerError.
    void Start(MessageSink& sink);
    // New requests get 503 from now on.
    void BeginStop();
    // The requests running get until `deadline`; false when one has not
    // ended (stuck in this desk's encoder). Writes the stop line.
    bool Stop(std::chrono::steady_clock::time_point deadline, MessageSink& sink);
    // After a Stop that returned false: whether they have ended within `wait`.
    bool WaitForRequests(std::chrono::milliseconds wait);
    std::uint16_t Port() const;

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace keyvane
