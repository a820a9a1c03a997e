#include "fias/FiasTransport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace keyvane {
namespace {

std::string Seconds(std::chrono::milliseconds wait) {
    const auto tenths = (wait.count() + 50) / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") +
           " s";
}

// The link listens on IPv4 only.
std::string PeerText(const sockaddr_in& peer) {
    char host[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    return HostPortText(host, ntohs(peer.sin_port));
}

FiasTransportEvent Event(FiasTransportEvent::Kind kind, std::string text) {
    return {kind, std::move(text)};
}

} // namespace

FiasTransport FiasTransport::Connecting(FiasAddress pms, Times times) {
    FiasTransport t;
    t.pms_ = std::move(pms);
    t.times_ = times;
    t.retry_ = times.RetryFirst;
    return t;
}

FiasTransport FiasTransport::Listening(std::uint16_t port) {
    FiasTransport t;
    int error = 0;
    t.listenFd_ = ListenTcp4(port, 4, SOCK_NONBLOCK, error);
    if (!t.listenFd_.Valid())
        throw FiasLinkError("The FIAS link cannot listen on port " + std::to_string(port) +
                            " (ListenPort in [FiasOption]): " + std::strerror(error) + ".");
    t.listenPort_ = LocalPort(t.listenFd_.Get());
    return t;
}

std::vector<pollfd> FiasTransport::PollFds() const {
    std::vector<pollfd> fds;
    if (listenFd_.Valid())
        fds.push_back({listenFd_.Get(), POLLIN, 0});
    if (fd_.Valid()) {
        short events = connecting_ ? POLLOUT : POLLIN;
        if (!connecting_ && !unsent_.empty())
            events |= POLLOUT;
        fds.push_back({fd_.Get(), events, 0});
    }
    return fds;
}

std::optional<FiasTransport::Time> FiasTransport::NextDeadline() const {
    if (!pms_)
        return std::nullopt;
    if (!fd_.Valid())
        return nextAttempt_;
    if (connecting_)
        return connectBy_;
    return std::nullopt;
}

std::vector<FiasTransportEvent> FiasTransport::Process(const std::vector<pollfd>& polled,
                                                       Time now) {
    std::vector<FiasTransportEvent> events;
    for (const pollfd& p : polled) {
        if (p.revents == 0)
            continue;
        if (p.fd == listenFd_.Get()) {
            Accept(now, events);
        } else if (p.fd == fd_.Get() && connecting_) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd_.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                Failed(std::strerror(error), now, events);
            } else {
                connecting_ = false;
                events.push_back(Event(FiasTransportEvent::Kind::Connected, peer_));
            }
        } else if (p.fd == fd_.Get()) {
            if (p.revents & POLLOUT)
                if (const auto problem = Flush()) {
                    Lost(*problem, now, events);
                    continue;
                }
            if (p.revents & (POLLIN | POLLHUP | POLLERR))
                Read(now, events);
        }
    }
    if (pms_ && fd_.Valid() && connecting_ && now >= connectBy_)
        Failed("no answer within " + Seconds(times_.ConnectWithin), now, events);
    if (pms_ && !fd_.Valid() && now >= nextAttempt_)
        StartAttempt(now, events);
    return events;
}

void FiasTransport::StartAttempt(Time now, std::vector<FiasTransportEvent>& events) {
    peer_ = pms_->Text();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(pms_->Port);
    if (const int rc = ::getaddrinfo(pms_->Host.c_str(), service.c_str(), &hints, &found);
        rc != 0) {
        Failed(::gai_strerror(rc), now, events);
        return;
    }
    fd_.Reset(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int error = fd_.Valid() ? 0 : errno;
    if (fd_.Valid() && ::connect(fd_.Get(), found->ai_addr, found->ai_addrlen) != 0)
        error = errno;
    ::freeaddrinfo(found);
    if (error == 0) {
        connecting_ = false;
        events.push_back(Event(FiasTransportEvent::Kind::Connected, peer_));
    } else if (error == EINPROGRESS) {
        connecting_ = true;
        connectBy_ = now + times_.ConnectWithin;
    } else {
        Failed(std::strerror(error), now, events);
    }
}

void FiasTransport::Failed(const std::string& why, Time now,
                           std::vector<FiasTransportEvent>& events) {
    CloseConnection();
    const auto wait = ScheduleRetry(now);
    events.push_back(Event(FiasTransportEvent::Kind::Note,
                           "FIAS link: cannot connect to the PMS at " + pms_->Text() + " (" + why +
                               "); retrying in " + Seconds(wait)));
}

std::chrono::milliseconds FiasTransport::ScheduleRetry(Time now) {
    const auto wait = retry_;
    nextAttempt_ = now + wait;
    retry_ = std::min(retry_ * 2, times_.RetryMost);
    return wait;
}

void FiasTransport::Lost(const std::string& why, Time now,
                         std::vector<FiasTransportEvent>& events) {
    CloseConnection();
    events.push_back(Event(FiasTransportEvent::Kind::Closed, why));
    if (pms_) {
        const auto closeEvents = Close(now);
        events.insert(events.end(), closeEvents.begin(), closeEvents.end());
    }
}

std::vector<FiasTransportEvent> FiasTransport::Close(Time now) {
    if (fd_.Valid() && !connecting_)
        Flush();
    CloseConnection();
    std::vector<FiasTransportEvent> events;
    if (pms_) {
        const auto wait = ScheduleRetry(now);
        events.push_back(
            Event(FiasTransportEvent::Kind::Note, "FIAS link: connecting to the PMS at " +
                                                      pms_->Text() + " again in " + Seconds(wait)));
    }
    return events;
}

void FiasTransport::ResetRetry() {
    retry_ = times_.RetryFirst;
}

void FiasTransport::CloseConnection() {
    fd_.Reset();
    connecting_ = false;
    unsent_.clear();
}

void FiasTransport::Accept(Time now, std::vector<FiasTransportEvent>& events) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listenFd_.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return; // gone before it was taken, or out of descriptors: the next one then
    const std::string from = PeerText(peer);
    if (fd_.Valid()) {
        // The PMS has started over: its old connection is of no more use.
        events.push_back(
            Event(FiasTransportEvent::Kind::Note,
                  "FIAS link: a new connection from " + from + " replaces the one from " + peer_));
        Lost("replaced by a new connection", now, events);
    }
    fd_.Reset(fd);
    peer_ = from;
    events.push_back(Event(FiasTransportEvent::Kind::Connected, peer_));
}

void FiasTransport::Read(Time now, std::vector<FiasTransportEvent>& events) {
    char chunk[4096];
    std::string received;
    // Bounded, so that a PMS that floods the link cannot starve the rest.
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
        if (n > 0) {
            received.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (!received.empty())
            events.push_back(Event(FiasTransportEvent::Kind::Received, std::move(received)));
        Lost(n == 0 ? "the PMS closed the connection" : std::string(std::strerror(errno)), now,
             events);
        return;
    }
    if (!received.empty())
        events.push_back(Event(FiasTransportEvent::Kind::Received, std::move(received)));
}

void FiasTransport::Send(std::string_view bytes) {
    if (!fd_.Valid() || connecting_)
        return;
    unsent_.append(bytes);
    Flush();
}

std::optional<std::string> FiasTransport::Flush() {
    while (!unsent_.empty()) {
        const ssize_t n = ::send(fd_.Get(), unsent_.data(), unsent_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            unsent_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (unsent_.size() > MaxUnsent)
                return "the PMS takes nothing more";
            return std::nullopt;
        }
        return std::string("sending failed: ") + std::strerror(errno);
    }
    return std::nullopt;
}

} // namespace keyvane
