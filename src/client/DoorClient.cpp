/*
 * Builds the XML requests a desk's door-lock port takes and sends each on a TCP connection of its
 * own. Send connects within a deadline, writes the request with its ending zero byte and reads up
 * to the reply's zero byte. It passes that text to ReadReply, which fills the result fields only
 * when the root is DoorResponse. WaitCancelled and std::runtime_error raised on the way leave Send
 * as a DoorClientError. Its Kind tells connection failure, early close, time-out and cancellation
 * apart.
 */
#include "client/DoorClient.h"

#include "common/TcpSocket.h"
#include "common/TextConvert.h"

#include <poll.h>
#include <sys/socket.h>

#include <pugixml.hpp>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace keyvane {
namespace {

std::string Element(const char* name, std::string_view value) {
    return std::string("<") + name + ">" + EscapeMarkup(value) + "</" + name + ">";
}

DoorReply ReadReply(std::string text) {
    DoorReply reply;
    reply.Text = std::move(text);
    pugi::xml_document doc;
    const unsigned options = pugi::parse_default & ~pugi::parse_doctype;
    // Text that does not parse, or has another root, is returned with only Text set and an empty
    // ResultCode; it is not thrown.
    if (!doc.load_buffer(reply.Text.data(), reply.Text.size(), options, pugi::encoding_utf8))
        return reply;
    const pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != "DoorResponse")
        return reply;
    reply.ResultCode = root.child("ResultCode").text().get();
    reply.ResultMessage = root.child("ResultMessage").text().get();
    const std::string_view number = root.child("CardNo").text().get();
    // A failed conversion leaves CardNo at 0, and a leading number is taken as far as it goes, so
    // "12ab" gives 12.
    std::from_chars(number.data(), number.data() + number.size(), reply.CardNo);
    return reply;
}

} // namespace

std::string DoorClient::IssueCardRequest(const IssueCardValues& v) {
    return "<DoorRequest type=\"IssueCard\">" + Element("RequestID", "") +
           Element("RegisterId", v.RegisterId) + Element("Building", v.RoomBuildingCode) +
           Element("Floor", v.RoomFloorCode) + Element("Room", v.RoomNo) +
           Element("Guest", v.GuestName) + Element("InDate", v.CheckInDate) +
           Element("InTime", v.CheckInTime) + Element("OutDate", v.CheckOutDate) +
           Element("OutTime", v.CheckOutTime) + Element("Copy", v.IsCopy ? "True" : "False") +
           "</DoorRequest>";
}

std::string DoorClient::ReadCardRequest() {
    return "<DoorRequest type=\"ReadCard\"/>";
}

std::string DoorClient::EraseCardRequest() {
    return "<DoorRequest type=\"EraseCard\"/>";
}

std::string DoorClient::Address() const {
    return HostPortText(host_, port_);
}

DoorReply DoorClient::Send(const std::string& request, std::chrono::milliseconds limit,
                           int cancelFd) const {
    // One deadline serves connecting, sending and every wait, so the limit bounds the whole
    // exchange rather than each step.
    const Deadline deadline(limit);
    try {
        const UniqueFd socket = ConnectTcp(host_, port_, deadline, cancelFd);
        const auto noReply = [&] {
            return DoorClientError(DoorClientError::Kind::TimedOut,
                                   Address() + ": no reply in time");
        };

        std::string bytes = request;
        if (bytes.find('\0') == std::string::npos)
            bytes.push_back('\0');
        // A desk that refused and closed may have answered: that is read below.
        if (SendAll(socket.Get(), bytes, deadline, cancelFd) == ETIMEDOUT)
            throw noReply();

        std::string reply;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(socket.Get(), chunk, sizeof chunk, 0);
            if (n > 0) {
                const std::string_view got(chunk, static_cast<std::size_t>(n));
                // Bytes after the first zero byte in a chunk are dropped: a chunk of "<a/>", a
                // zero byte and "xy" keeps only "<a/>".
                const std::size_t zero = got.find('\0');
                reply.append(got.substr(0, zero));
                if (zero != std::string_view::npos)
                    return ReadReply(std::move(reply));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                if (!AwaitFd(socket.Get(), POLLIN, deadline, cancelFd))
                    throw noReply();
            } else {
                throw DoorClientError(DoorClientError::Kind::NoReply,
                                      Address() + ": closed without a reply");
            }
        }
    } catch (const WaitCancelled&) {
        throw DoorClientError(DoorClientError::Kind::Cancelled, Address() + ": cancelled");
    } catch (const DoorClientError&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw DoorClientError(DoorClientError::Kind::NoConnection, e.what());
    }
}

} // namespace keyvane
