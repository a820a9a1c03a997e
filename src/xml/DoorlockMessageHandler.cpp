#include "xml/DoorlockMessageHandler.h"

#include "common/DateTime.h"
#include "common/DeskMetrics.h"
#include "common/TextConvert.h"
#include "desk/CardOutcome.h"
#include "desk/CardService.h"
#include "device/CardOperations.h"
#include "log/LogFile.h"
#include "xml/DoorRequest.h"

#include <optional>

namespace keyvane {

namespace {

// The outcome of a request that was not answered, in the figures.
constexpr const char* NoReply = "none";

// A text that is not a request is shown no further than this, with its size.
constexpr std::size_t UnreadShownBytes = 200;

constexpr const char* ReceivedHead = "收到消息: ";

// The request as the log shows it below ReceivedHead, at most `shown`
// bytes of it; the log escapes its control characters and indents it, so
// that nothing a client sends begins a line where a time stamp could stand.
std::string ReceivedText(std::string_view text, std::size_t shown) {
    if (text.size() <= shown)
        return std::string(text);
    // Cut at a character's start, so that the cut shows no stray bytes.
    while (shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80)
        --shown;
    return std::string(text.substr(0, shown)) + "...（共 " + std::to_string(text.size()) +
           " 字节）";
}

} // namespace

void TDoorlockMessageHandler::HandleRequest(ReplyConnection& connection, const std::string& text) {
    TLogFile& log = context_.LogFile;
    std::optional<DoorRequest> parsed;
    try {
        parsed.emplace(text);
    } catch (const RequestError& e) {
        log.WriteLog(ReceivedHead, ReceivedText(text, UnreadShownBytes));
        log.WriteLog(std::string("请求不是XML，未答复: ") + e.what());
        Count("other", NoReply);
        throw;
    }
    log.WriteLog(ReceivedHead, ReceivedText(text, text.size()));
    // The card's intent names who asked: the client's address, and its
    // certificate under TLS.
    const PeerIdentity peer = connection.Peer();
    from_ = Requester{"xml", peer.CertificateSubject.empty()
                                 ? peer.Address
                                 : peer.Address + " " + peer.CertificateSubject};

    const DoorRequest& request = *parsed;
    TResponse response;
    const std::string kind = request.Kind();
    log.WriteLog("执行操作->");

    // The kind is the client's text: only the three requests are named.
    const bool known = kind == "IssueCard" || kind == "ReadCard" || kind == "EraseCard";
    try {
        Dispatch(connection, request, kind, response);
    } catch (const std::exception& e) {
        // The request ends without a reply; the log says why.
        log.WriteLog(std::string("请求无法处理，未答复: ") + e.what());
        Count(known ? kind : "other", NoReply);
        throw;
    }
    Count(known ? kind : "other", known ? response.ResultCode : NoReply);

    log.WriteLog("完成一次操作");
}

void TDoorlockMessageHandler::Count(const std::string& kind, const std::string& outcome) const {
    if (context_.Metrics)
        context_.Metrics->Request("xml", kind, outcome);
}

void TDoorlockMessageHandler::Dispatch(ReplyConnection& connection, const DoorRequest& request,
                                       const std::string& kind, TResponse& response) {
    TLogFile& log = context_.LogFile;
    if (kind == "IssueCard") {
        std::int64_t cardNo = 0;
        const bool ok = DoIssueCard(request, cardNo);
        if (ok) {
            response.ResultCode = "200";
            response.ResultMessage = "发卡成功";
        } else {
            response = *FailedResponse(kind);
        }
        response.CardNo = cardNo;
        log.WriteLog("房间(" + ShowControlBytes(request.ChildText(4)) +
                     (ok ? ")发卡成功" : ")发卡失败"));
        SendResponse(connection, response);
    } else if (kind == "ReadCard") {
        std::int64_t cardNo = 0;
        if (DoReadCard(cardNo)) {
            response.ResultCode = "200";
            response.ResultMessage = "读卡成功";
            response.CardNo = cardNo;
            log.WriteLog("读卡成功，卡号为：" + std::to_string(cardNo));
        } else {
            response = *FailedResponse(kind);
            log.WriteLog("读卡失败");
        }
        SendResponse(connection, response);
    } else if (kind == "EraseCard") {
        if (DoEraseCard()) {
            response.ResultCode = "200";
            response.ResultMessage = "注销卡成功 ";
            log.WriteLog("注销卡成功");
        } else {
            response = *FailedResponse(kind);
            log.WriteLog("注销卡失败");
        }
        SendResponse(connection, response);
    }
}

bool TDoorlockMessageHandler::DoIssueCard(const DoorRequest& root, std::int64_t& CardNo) {
    // Everything is read before the device or the store is touched, so a
    // request that does not read leaves no trace.
    CardIssue issue;
    issue.RegisterId = root.ChildText(1);
    issue.RoomBuildingCode = root.ChildText(2);
    issue.RoomFloorCode = root.ChildText(3);
    issue.RoomNo = root.ChildText(4);
    issue.GuestName = root.ChildText(5);
    issue.CheckInTime = StrToDateTime(root.ChildText(6) + " " + root.ChildText(7));
    issue.CheckOutTime = StrToDateTime(root.ChildText(8) + " " + root.ChildText(9));
    issue.IsCopy = ReadCopyFlag(root.ChildText(10));
    return Ordered(CardOrderKind::Issue, &CardNo, std::move(issue),
                   "IssueCard RequestID=" + root.ChildText(0).substr(0, 64));
}

bool TDoorlockMessageHandler::DoReadCard(std::int64_t& CardNo) {
    return Ordered(CardOrderKind::ReadNumber, &CardNo);
}

bool TDoorlockMessageHandler::DoEraseCard() {
    return Ordered(CardOrderKind::Erase, nullptr);
}

bool TDoorlockMessageHandler::Ordered(CardOrderKind kind, std::int64_t* CardNo, CardIssue issue,
                                      std::string what) {
    CardOrder order;
    order.Kind = kind;
    order.Encoder = cards_.Encoders().LocalId();
    order.Issue = std::move(issue);
    order.From = from_;
    order.What = std::move(what);
    order.WaitsTurn = true;
    const CardOutcome outcome = cards_.Run(std::move(order));
    if (CardNo)
        *CardNo = outcome.CardNo;
    return outcome.Ok();
}

void TDoorlockMessageHandler::HandleRefused(ReplyConnection& connection, const std::string& text,
                                            const std::string& why) {
    TLogFile& log = context_.LogFile;
    std::optional<DoorRequest> parsed;
    try {
        parsed.emplace(text);
    } catch (const RequestError&) {
        log.WriteLog(ReceivedHead, ReceivedText(text, UnreadShownBytes));
        log.WriteLog(why);
        Count("other", NoReply);
        return;
    }
    log.WriteLog(ReceivedHead, ReceivedText(text, text.size()));
    log.WriteLog(why);
    const std::string kind = parsed->Kind();
    const auto response = FailedResponse(kind);
    if (!response) {
        Count("other", NoReply);
        return;
    }
    SendResponse(connection, *response);
    Count(kind, response->ResultCode);
}

void TDoorlockMessageHandler::SendResponse(ReplyConnection& connection, const TResponse& response) {
    try {
        connection.Send(BuildResponseBytes(response));
    } catch (...) {
        // The client has gone; the request was served all the same.
    }
}

} // namespace keyvane
