#include "xml/DoorResponse.h"

namespace keyvane {

std::string BuildResponseText(const TResponse& r) {
    std::string text;
    text.reserve(160);
    text += "<DoorResponse><RequestID>";
    text += r.RequestID;
    text += "</RequestID><ResultCode>";
    text += r.ResultCode;
    text += "</ResultCode><ResultMessage>";
    text += r.ResultMessage;
    text += "</ResultMessage><CardNo>";
    text += std::to_string(r.CardNo);
    text += "</CardNo></DoorResponse>";
    return text;
}

std::string BuildResponseBytes(const TResponse& response) {
    std::string bytes = BuildResponseText(response);
    bytes.push_back('\0');
    return bytes;
}

} // namespace keyvane
