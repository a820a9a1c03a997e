/*
 * Sends one XML request to the desk over TCP and reads its reply. The request text is built from
 * escaped elements. Send resolves the host and tries each address with a non-blocking connect. It
 * writes the request ending in a NUL byte, then reads up to the first NUL and parses that text as
 * a DoorResponse. A single deadline covers connecting, sending and receiving. An optional cancel
 * descriptor ends any wait by throwing.
 */
#include "server/DoorClient.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

namespace keyvane {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Escapes all five XML special characters, so values are safe both as element text and inside
// quoted attributes.
std::string XmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string Element(const char* name, std::string_view value) {
    return std::string("<") + name + ">" + XmlEscape(value) + "</" + name + ">";
}

// A socket, closed when it goes.
class Socket {
  public:
    // An fd of -1 means empty, and an empty socket closes nothing.
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    // Swapping hands this socket's old descriptor to `other`, which closes it when it goes. In
    // Send the old one is always -1.
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int Fd() const { return fd_; }

  private:
    int fd_;
};

// The time left before `deadline`; nullopt for none (wait for ever).
class Deadline {
  public:
    // A limit of zero or less means no deadline, so every wait blocks until the socket is ready or
    // a cancel arrives.
    explicit Deadline(std::chrono::milliseconds limit)
        : at_(limit.count() > 0 ? std::optional(SteadyClock::now() + limit) : std::nullopt) {}
    // Milliseconds for poll: -1 for ever, 0 when passed.
    int Left() const {
        if (!at_)
            return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*at_ - SteadyClock::now());
        // Clamped to 2^30 ms so the value fits poll's int argument.
        return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    bool Passed() const { return at_ && SteadyClock::now() >= *at_; }

  private:
    std::optional<SteadyClock::time_point> at_;
};

// Waits until `fd` is ready for `events`; false when the time is up.
bool Await(int fd, short events, const Deadline& deadline, int cancelFd) {
    // A ready cancel descriptor is checked before the socket's own result, so a cancel throws even
    // when the socket became ready in the same poll.
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const int ready = ::poll(fds, cancelFd >= 0 ? 2 : 1, deadline.Left());
        if (ready < 0 && errno == EINTR)
            continue;
        if (cancelFd >= 0 && fds[1].revents != 0)
            throw DoorClientError(DoorClientError::Kind::Cancelled, "cancelled");
        return ready > 0;
    }
}

std::string ErrorText(int error) {
    return std::strerror(error);
}

// A reply that is not well-formed XML, or whose root is not DoorResponse, comes back with only
// Text set and every other field at its default. A CardNo that is not a number is ignored by
// from_chars and also stays at its default.
DoorReply ReadReply(std::string text) {
    DoorReply reply;
    reply.Text = std::move(text);
    pugi::xml_document doc;
    const unsigned options = pugi::parse_default & ~pugi::parse_doctype;
    if (!doc.load_buffer(reply.Text.data(), reply.Text.size(), options, pugi::encoding_utf8))
        return reply;
    const pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != "DoorResponse")
        return reply;
    reply.ResultCode = root.child("ResultCode").text().get();
    reply.ResultMessage = root.child("ResultMessage").text().get();
    const std::string_view number = root.child("CardNo").text().get();
    std::from_chars(number.data(), number.data() + number.size(), reply.CardNo);
    return reply;
}

} // namespace

// The children's order is what the desk reads, because DoorRequest fetches them by position.
// RequestID is position 0 and is always empty; RegisterId is 1, and so on through Copy at 10.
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

// A host that contains a colon is taken as an IPv6 literal and bracketed: "::1" on port 8000 gives
// "[::1]:8000".
std::string DoorClient::Address() const {
    const bool v6 = host_.find(':') != std::string::npos;
    return (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

DoorReply DoorClient::Send(const std::string& request, std::chrono::milliseconds limit,
                           int cancelFd) const {
    // The deadline is fixed once, here, and shared by every address tried and every later wait.
    // After a connect times out, the next address gets zero time.
    const Deadline deadline(limit);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port_);
    if (const int rc = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found); rc != 0)
        throw DoorClientError(DoorClientError::Kind::NoConnection,
                              host_ + ": " + ::gai_strerror(rc));
    Socket socket;
    std::string problem = Address() + ": no address";
    // The loop stops at the first address that connects. Otherwise `problem` keeps the error from
    // the last address tried.
    for (addrinfo* a = found; a && socket.Fd() < 0; a = a->ai_next) {
        Socket attempt(
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (attempt.Fd() < 0)
            continue;
        int error = 0;
        if (::connect(attempt.Fd(), a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            // A non-blocking connect usually reports EINPROGRESS. Once the socket is writable,
            // SO_ERROR holds the real result, which is zero on success.
            if (error == EINPROGRESS) {
                if (!Await(attempt.Fd(), POLLOUT, deadline, cancelFd)) {
                    error = ETIMEDOUT;
                } else {
                    socklen_t length = sizeof error;
                    ::getsockopt(attempt.Fd(), SOL_SOCKET, SO_ERROR, &error, &length);
                }
            }
        }
        if (error == 0)
            socket = std::move(attempt);
        else
            problem = Address() + ": " + ErrorText(error);
    }
    ::freeaddrinfo(found);
    if (socket.Fd() < 0)
        throw DoorClientError(DoorClientError::Kind::NoConnection, problem);

    // The NUL byte ends the message for the desk. A request that already contains one is sent
    // unchanged.
    std::string bytes = request;
    if (bytes.find('\0') == std::string::npos)
        bytes.push_back('\0');
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n =
            ::send(socket.Fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!Await(socket.Fd(), POLLOUT, deadline, cancelFd))
                throw DoorClientError(DoorClientError::Kind::TimedOut,
                                      Address() + ": no reply in time");
        } else {
            // A send that fails in any other way stops sending, and receiving still runs, so a
            // reply the desk wrote before closing is not lost.
            break; // the desk refused and closed; what it answered is read below
        }
    }

    std::string reply;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(socket.Fd(), chunk, sizeof chunk, 0);
        if (n > 0) {
            const std::string_view got(chunk, static_cast<std::size_t>(n));
            // Bytes after the first NUL in a chunk are dropped, along with anything still unread.
            const std::size_t zero = got.find('\0');
            reply.append(got.substr(0, zero));
            if (zero != std::string_view::npos)
                return ReadReply(std::move(reply));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!Await(socket.Fd(), POLLIN, deadline, cancelFd))
                throw DoorClientError(DoorClientError::Kind::TimedOut,
                                      Address() + ": no reply in time");
        } else {
            // A return of zero means the peer closed before sending a NUL. Any other recv error is
            // reported the same way.
            throw DoorClientError(DoorClientError::Kind::NoReply,
                                  Address() + ": closed without a reply");
        }
    }
}

} // namespace keyvane
