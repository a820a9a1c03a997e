/*
 * Builds a reply's XML text from a TResponse, its wire form (that text plus one zero byte), and
 * the failure reply for each known request kind.
 */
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
    // Written in decimal, so a failure reply's default 0 shows as <CardNo>0</CardNo>.
    text += std::to_string(r.CardNo);
    text += "</CardNo></DoorResponse>";
    return text;
}

std::string BuildResponseBytes(const TResponse& response) {
    std::string bytes = BuildResponseText(response);
    // The zero byte is part of the returned string, so its size is the text's plus one.
    bytes.push_back('\0');
    return bytes;
}

std::optional<TResponse> FailedResponse(std::string_view kind) {
    TResponse response;
    response.ResultCode = "500";
    // RequestID stays empty in every failure reply.
    if (kind == "IssueCard")
        response.ResultMessage = "发卡失败";
    else if (kind == "ReadCard")
        response.ResultMessage = "读卡失败";
    else if (kind == "EraseCard")
        response.ResultMessage = "注销卡失败 ";
    else
        return std::nullopt;
    return response;
}

} // namespace keyvane
