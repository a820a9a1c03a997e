#pragma once

#include "desk/CardOrder.h"
#include "xml/DoorResponse.h"
#include "xml/HandlerContext.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace keyvane {

class CardService;
class DoorRequest;

// Who sent a request, as its connection knows them.
struct PeerIdentity {
    std::string Address;            // "10.0.0.5", "fd00::5"
    std::string CertificateSubject; // under TLS, the client certificate's ("CN=pms"); else empty
};

// The connection a request came on, as far as the handler needs it.
class ReplyConnection {
  public:
    virtual ~ReplyConnection() = default;
    // Writes all of `bytes` or throws.
    virtual void Send(std::string_view bytes) = 0;
    // Nobody known unless the connection says.
    virtual PeerIdentity Peer() const { return {}; }
};

// Turns one decoded request into an order for this desk's encoder, logs
// each step and sends the reply. One handler serves one request; its
// orders wait their turn at the encoder, as the PMS expects of this port.
class TDoorlockMessageHandler {
  public:
    TDoorlockMessageHandler(const HandlerContext& context, CardService& cards)
        : context_(context), cards_(cards) {}

    // Errors of the request (a rejected document, a missing child, a date
    // that does not read) are logged and escape with no reply sent; an error
    // inside the device fails the operation, which is answered.
    void HandleRequest(ReplyConnection& connection, const std::string& text);
    // A request that is not to reach the encoder: logged with `why` and
    // answered at once with its kind's failure reply.
    void HandleRefused(ReplyConnection& connection, const std::string& text,
                       const std::string& why);

    bool DoIssueCard(const DoorRequest& root, std::int64_t& CardNo);
    bool DoReadCard(std::int64_t& CardNo);
    bool DoEraseCard();
    // A reply that cannot be written is dropped.
    void SendResponse(ReplyConnection& connection, const TResponse& response);

  private:
    void Count(const std::string& kind, const std::string& outcome) const;
    void Dispatch(ReplyConnection& connection, const DoorRequest& request, const std::string& kind,
                  TResponse& response);
    // The order's outcome, waited for.
    bool Ordered(CardOrderKind kind, std::int64_t* CardNo, CardIssue issue = {},
                 std::string what = {});

    const HandlerContext& context_;
    CardService& cards_;
    Requester from_{"xml", {}};
};

} // namespace keyvane
