/*
 * Turns an order for another desk's encoder into an XML port request, sends it to that desk's host
 * and port within the limit, and maps the reply back to a card outcome. Only result code "200"
 * counts as success. Any client error comes back as DeskLinkError, so callers catch one type.
 * EndStay is refused before anything is sent.
 */
#include "desk/DeskLink.h"

#include "client/DoorClient.h"
#include "common/DateTime.h"

namespace keyvane {
namespace {

// The other desk shifts the times and fixes the card start itself.
IssueCardValues IssueValues(const CardIssue& issue) {
    // Check-in and check-out each go as a separate date string and time string; the other fields
    // pass unchanged.
    return IssueCardValues{issue.RegisterId,
                           issue.RoomBuildingCode,
                           issue.RoomFloorCode,
                           issue.RoomNo,
                           issue.GuestName,
                           FormatDateTime("yyyy-mm-dd", issue.CheckInTime),
                           FormatDateTime("hh:nn:ss", issue.CheckInTime),
                           FormatDateTime("yyyy-mm-dd", issue.CheckOutTime),
                           FormatDateTime("hh:nn:ss", issue.CheckOutTime),
                           issue.IsCopy};
}

CardOutcome Outcome(CardSituation situation, std::int64_t cardNo = 0) {
    CardOutcome outcome;
    outcome.Situation = situation;
    outcome.CardNo = cardNo;
    return outcome;
}

} // namespace

DeskLink::~DeskLink() = default;

CardOutcome XmlDeskLink::Send(const EncoderRoute& desk, const CardOrder& order,
                              std::chrono::milliseconds limit) {
    std::string request;
    switch (order.Kind) {
    case CardOrderKind::Issue:
        request = DoorClient::IssueCardRequest(IssueValues(order.Issue));
        break;
    case CardOrderKind::ReadCard:
    case CardOrderKind::ReadNumber:
        request = DoorClient::ReadCardRequest();
        break;
    case CardOrderKind::Erase:
        request = DoorClient::EraseCardRequest();
        break;
    case CardOrderKind::EndStay:
        // The only kind never sent: reaching here with EndStay is a routing error on the caller's
        // side, so it throws rather than returning an outcome.
        throw std::logic_error("a stay ends in this desk's store, not at another desk");
    }
    DoorReply reply;
    try {
        // A client is made for each call, so no connection outlives the order; the order's
        // CancelFd is handed over so the exchange can be cut short.
        reply = DoorClient(desk.Desk.Host, desk.Desk.Port).Send(request, limit, order.CancelFd);
    } catch (const DoorClientError& e) {
        throw DeskLinkError(e.what());
    }
    const bool ok = reply.ResultCode == "200";
    switch (order.Kind) {
    case CardOrderKind::Issue:
        // A failed issue carries no card number; copy versus first card comes from the order's
        // IsCopy, not from the reply.
        if (!ok)
            return Outcome(CardSituation::NotWritten);
        return Outcome(order.Issue.IsCopy ? CardSituation::CopyWritten : CardSituation::Written,
                       reply.CardNo);
    case CardOrderKind::ReadCard:
    case CardOrderKind::ReadNumber:
        return ok ? Outcome(CardSituation::Read, reply.CardNo) : Outcome(CardSituation::NoCard);
    // Only Erase reaches here, since EndStay threw above; a refused erase reads as NotWritten.
    default:
        return Outcome(ok ? CardSituation::Erased : CardSituation::NotWritten);
    }
}

} // namespace keyvane
