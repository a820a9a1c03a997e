#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keyvane {

// The reply record of one request.
struct TResponse {
    std::string RequestID;
    std::string ResultCode;
    std::string ResultMessage;
    std::int64_t CardNo = 0;
};

std::string BuildResponseText(const TResponse& response);

// The reply as it goes on the wire: the text and one zero byte.
std::string BuildResponseBytes(const TResponse& response);

// The failure reply of a request of `kind` (IssueCard, ReadCard,
// EraseCard), card number 0; nullopt for a kind that gets no reply.
std::optional<TResponse> FailedResponse(std::string_view kind);

} // namespace keyvane
