#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace keyvane {

// A desk that did not answer a request.
class DoorClientError : public std::runtime_error {
  public:
    enum class Kind {
        NoConnection, // refused, unreachable, or no such host
        NoReply,      // closed without a whole reply
        TimedOut,     // no whole reply within the limit
        Cancelled,    // the cancel descriptor became readable
    };
    DoorClientError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind What() const { return kind_; }

  private:
    Kind kind_;
};

// The values of an IssueCard request, as its children carry them.
struct IssueCardValues {
    std::string RegisterId, RoomBuildingCode, RoomFloorCode, RoomNo, GuestName;
    std::string CheckInDate, CheckInTime;   // "yyyy-MM-dd", "hh:mm:ss"
    std::string CheckOutDate, CheckOutTime; // the same
    bool IsCopy = false;
};

// One reply: its text without the zero byte, and what it says. ResultCode
// is empty when the text is not a DoorResponse.
struct DoorReply {
    std::string Text;
    std::string ResultCode, ResultMessage;
    std::int64_t CardNo = 0;
};

// Sends requests to a desk's door-lock port as the PMS does: one request on
// a connection of its own, ended by a zero byte, and the reply up to its
// zero byte.
class DoorClient {
  public:
    DoorClient(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

    static std::string IssueCardRequest(const IssueCardValues& values);
    static std::string ReadCardRequest();
    static std::string EraseCardRequest();

    // Sends `request` as it is, with a zero byte after it unless it holds
    // one. `limit` bounds connecting and the whole exchange (zero: none);
    // a readable `cancelFd` ends any wait. Throws DoorClientError.
    DoorReply Send(const std::string& request, std::chrono::milliseconds limit,
                   int cancelFd = -1) const;

    // "host:port", an IPv6 host in brackets.
    std::string Address() const;

  private:
    std::string host_;
    std::uint16_t port_;
};

} // namespace keyvane
