#include "fias/FiasTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

std::string HostText(const sockaddr_in& peer) {
    char host[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    return host;
}

FiasTransportEvent Event(FiasTransportEvent::Kind kind, std::string text,
                         std::uint64_t connection = 0) {
    return {kind, std::move(text), connection, false, {}, false};
}

FiasTransportEvent Note(std::string text, std::string chinese, bool repeats = false) {
    FiasTransportEvent event = Event(FiasTransportEvent::Kind::Note, std::move(text));
    event.Chinese = std::move(chinese);
    event.Repeats = repeats;
    return event;
}

// A path that died while the PMS is silent is noticed in seconds, not
// after the kernel's two hours: probes after 5 s of silence, lost after
// three unanswered (11 s), and unacknowledged data after 11 s.
void NoticeDeadPath(int fd) {
    const int on = 1, idle = 5, interval = 2, count = 3;
    const unsigned userTimeoutMs = 11000;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

} // namespace

FiasTransport FiasTransport::Connecting(FiasAddress pms, Times times, int cancelFd) {
    FiasTransport t;
    t.pms_ = std::move(pms);
    t.times_ = times;
    t.retry_ = times.RetryFirst;
    t.cancelFd_ = cancelFd;
    return t;
}

FiasTransport FiasTransport::Listening(std::uint16_t port, ClientFilter allowed) {
    FiasTransport t;
    t.allowed_ = std::move(allowed);
    int error = 0;
    t.listenFd_ = ListenTcp4(port, 4, SOCK_NONBLOCK, error);
    if (!t.listenFd_.Valid())
        throw FiasLinkError("The FIAS link cannot listen on port " + std::to_string(port) +
                            " (ListenPort in [FiasOption]): " + std::strerror(error) + ".");
    t.listenPort_ = LocalPort(t.listenFd_.Get());
    return t;
}

FiasTransport::Connection* FiasTransport::Find(std::uint64_t id) {
    if (id != 0 && main_.Id == id)
        return &main_;
    if (id != 0 && candidate_.Id == id)
        return &candidate_;
    return nullptr;
}

std::vector<pollfd> FiasTransport::PollFds() const {
    std::vector<pollfd> fds;
    if (listenFd_.Valid())
        fds.push_back({listenFd_.Get(), POLLIN, 0});
    for (const Connection* c : {&main_, &candidate_})
        if (c->Fd.Valid() && !c->LostBy)
            fds.push_back(
                {c->Fd.Get(), static_cast<short>(POLLIN | (c->Unsent.empty() ? 0 : POLLOUT)), 0});
    return fds;
}

std::optional<FiasTransport::Time> FiasTransport::NextDeadline() const {
    if (main_.LostBy || candidate_.LostBy)
        return Time{};
    if (pms_ && !main_.Fd.Valid())
        return nextAttempt_;
    return std::nullopt;
}

std::vector<FiasTransportEvent> FiasTransport::Process(const std::vector<pollfd>& polled,
                                                       Time now) {
    std::vector<FiasTransportEvent> events;
    for (const pollfd& p : polled) {
        if (p.revents == 0)
            continue;
        if (p.fd == listenFd_.Get()) {
            Accept(events);
            continue;
        }
        for (Connection* c : {&main_, &candidate_}) {
            if (!c->Fd.Valid() || p.fd != c->Fd.Get())
                continue;
            if (p.revents & POLLOUT)
                if (const auto problem = Flush(*c))
                    c->LostBy = problem;
            if (!c->LostBy && (p.revents & (POLLIN | POLLHUP | POLLERR)))
                Read(*c, now, events);
        }
    }
    for (Connection* c : {&main_, &candidate_})
        if (c->Fd.Valid() && c->LostBy)
            Lost(*c, *c->LostBy, now, events);
    if (pms_ && !main_.Fd.Valid() && now >= nextAttempt_)
        StartAttempt(now, events);
    return events;
}

void FiasTransport::StartAttempt(Time now, std::vector<FiasTransportEvent>& events) {
    // The one connect path of the project: every address the name resolves
    // to, in turn.
    try {
        main_.Fd = ConnectTcp(pms_->Host, pms_->Port, Deadline(times_.ConnectWithin), cancelFd_);
    } catch (const WaitCancelled&) {
        nextAttempt_ = now + retry_;
        return; // stopping
    } catch (const std::exception& e) {
        // "host:port: why": the address is said already.
        std::string why = e.what();
        const std::string prefix = pms_->Text() + ": ";
        if (why.starts_with(prefix))
            why.erase(0, prefix.size());
        const auto wait = ScheduleRetry(now);
        events.push_back(Note("FIAS link: cannot connect to the PMS at " + pms_->Text() + " (" +
                                  why + "); retrying in " + Seconds(wait),
                              "FIAS链路：无法连接PMS " + pms_->Text() + "（" + why + "），" +
                                  Seconds(wait) + "后重试",
                              true));
        return;
    }
    NoticeDeadPath(main_.Fd.Get());
    main_.Id = ++lastId_;
    main_.Peer = pms_->Text();
    main_.Unsent.clear();
    main_.LostBy.reset();
    events.push_back(Event(FiasTransportEvent::Kind::Connected, main_.Peer, main_.Id));
}

std::chrono::milliseconds FiasTransport::ScheduleRetry(Time now) {
    const auto wait = retry_;
    nextAttempt_ = now + wait;
    retry_ = std::min(retry_ * 2, times_.RetryMost);
    return wait;
}

void FiasTransport::Lost(Connection& c, const std::string& why, Time now,
                         std::vector<FiasTransportEvent>& events) {
    const std::uint64_t id = c.Id;
    c.Unsent.clear(); // nobody reads it any more
    events.push_back(Event(FiasTransportEvent::Kind::Closed, why, id));
    const auto closeEvents = Close(id, now);
    events.insert(events.end(), closeEvents.begin(), closeEvents.end());
}

std::vector<FiasTransportEvent> FiasTransport::Close(std::uint64_t connection, Time now) {
    std::vector<FiasTransportEvent> events;
    Connection* c = Find(connection);
    if (!c)
        return events;
    if (!c->LostBy)
        Flush(*c);
    const bool holder = c == &main_;
    *c = Connection();
    if (holder && pms_) {
        const auto wait = ScheduleRetry(now);
        events.push_back(Note("FIAS link: connecting to the PMS at " + pms_->Text() + " again in " +
                                  Seconds(wait),
                              "FIAS链路：" + Seconds(wait) + "后重新连接PMS " + pms_->Text()));
    }
    return events;
}

std::vector<FiasTransportEvent> FiasTransport::Promote(std::uint64_t candidate, Time now) {
    std::vector<FiasTransportEvent> events;
    if (candidate == 0 || candidate_.Id != candidate)
        return events;
    if (main_.Fd.Valid()) {
        // The PMS has started over: its old connection is of no more use.
        events.push_back(Note("FIAS link: a new connection from " + candidate_.Peer +
                                  " replaces the one from " + main_.Peer,
                              "FIAS链路：来自" + candidate_.Peer + "的新连接已握手，取代来自" +
                                  main_.Peer + "的连接"));
        Lost(main_, "replaced by a new connection", now, events);
    }
    main_ = std::move(candidate_);
    candidate_ = Connection();
    return events;
}

void FiasTransport::ResetRetry() {
    retry_ = times_.RetryFirst;
}

void FiasTransport::Accept(std::vector<FiasTransportEvent>& events) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listenFd_.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return; // gone before it was taken, or out of descriptors: the next one then
    UniqueFd taken(fd);
    if (!allowed_.AllowsEveryone() &&
        (peer.sin_family != AF_INET || !allowed_.Allows(ntohl(peer.sin_addr.s_addr)))) {
        // Closed before it is read: a stranger never reaches the link.
        events.push_back(Event(FiasTransportEvent::Kind::Refused, HostText(peer)));
        return;
    }
    Connection& slot = main_.Fd.Valid() ? candidate_ : main_;
    if (slot.Fd.Valid()) {
        events.push_back(
            Event(FiasTransportEvent::Kind::Closed, "replaced by a newer connection", slot.Id));
        slot = Connection();
    }
    slot.Fd = std::move(taken);
    slot.Id = ++lastId_;
    slot.Peer = PeerText(peer);
    FiasTransportEvent connected = Event(FiasTransportEvent::Kind::Connected, slot.Peer, slot.Id);
    connected.Candidate = &slot == &candidate_;
    events.push_back(std::move(connected));
}

void FiasTransport::Read(Connection& c, Time now, std::vector<FiasTransportEvent>& events) {
    char chunk[4096];
    std::string received;
    // Bounded, so that a PMS that floods the link cannot starve the rest.
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::recv(c.Fd.Get(), chunk, sizeof chunk, 0);
        if (n > 0) {
            received.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (!received.empty())
            events.push_back(Event(FiasTransportEvent::Kind::Received, std::move(received), c.Id));
        c.LostBy = n == 0 ? "the PMS closed the connection" : std::string(std::strerror(errno));
        Lost(c, *c.LostBy, now, events);
        return;
    }
    if (!received.empty())
        events.push_back(Event(FiasTransportEvent::Kind::Received, std::move(received), c.Id));
}

void FiasTransport::Send(std::uint64_t connection, std::string_view bytes) {
    Connection* c = Find(connection);
    if (!c || c->LostBy)
        return;
    c->Unsent.append(bytes);
    if (auto problem = Flush(*c)) {
        c->LostBy = std::move(problem);
        c->Unsent.clear();
    }
}

std::optional<std::string> FiasTransport::Flush(Connection& c) {
    while (!c.Unsent.empty()) {
        const ssize_t n = ::send(c.Fd.Get(), c.Unsent.data(), c.Unsent.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.Unsent.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (c.Unsent.size() > MaxUnsent)
                return "the PMS takes nothing more";
            return std::nullopt;
        }
        return std::string("sending failed: ") + std::strerror(errno);
    }
    return std::nullopt;
}

} // namespace keyvane
