#pragma once

#include <cstdint>
#include <string>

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

} // namespace keyvane
