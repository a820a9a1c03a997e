#pragma once

#include "xml/DoorResponse.h"
#include "xml/HandlerContext.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace keyvane {

class DoorRequest;
class OperationGate;

// The connection a request came on, as far as the handler needs it.
class ReplyConnection {
  public:
    virtual ~ReplyConnection() = default;
    // Writes all of `bytes` or throws.
    virtual void Send(std::string_view bytes) = 0;
};

// Turns one decoded request into work on the device and the record store,
// logs each step and sends the reply. One handler serves one request.
class TDoorlockMessageHandler {
  public:
    explicit TDoorlockMessageHandler(const HandlerContext& context) : context_(context) {}

    // Errors of the request (a rejected document, a missing child, a date
    // that does not read) are logged and escape with no reply sent; an error
    // inside the device fails the operation, which is answered.
    void HandleRequest(ReplyConnection& connection, const std::string& text);

    bool DoIssueCard(const DoorRequest& root, std::int64_t& CardNo);
    bool DoReadCard(std::int64_t& CardNo);
    bool DoEraseCard();
    // A reply that cannot be written is dropped.
    void SendResponse(ReplyConnection& connection, const TResponse& response);

  private:
    void Count(const std::string& kind, const std::string& outcome) const;
    void Dispatch(ReplyConnection& connection, const DoorRequest& request, const std::string& kind,
                  TResponse& response);

    const HandlerContext& context_;
};

} // namespace keyvane
