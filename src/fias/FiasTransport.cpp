/*
 * Moves FIAS bytes between this program and the PMS over TCP, optionally TLS, either connecting
 * out with growing retry waits or listening and accepting. A caller polls the descriptors from
 * PollFds until NextDeadline, hands the result to Process and acts on the events it returns:
 * Connected, Received, Closed, Refused and Note. Connections sit in main_ (the holder), candidate_
 * (a newer accepted one that Promote moves to main_) or handshaking_ (accepted TLS ones not yet
 * through the handshake). Send queues bytes in Unsent and flushes at once; a failure only sets
 * LostBy, and Process closes such connections later.
 */
#include "fias/FiasTransport.h"

#include "tls/TlsError.h"
#include "tls/TlsSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace keyvane {
namespace {

// Rounds to tenths of a second: 1250 ms gives (1250 + 50) / 100 = 13, shown as "1.3 s"; 2000 ms
// gives 20, shown as "2 s".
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
    return {kind, std::move(text), connection, false, {}, false, {}};
}

// A moment already passed: a wait that does not wait.
Deadline Now() {
    // Handed to End in Close, so ending a TLS session never waits.
    return Deadline(std::optional(Deadline::Clock::now()));
}

// Each note carries English and Chinese text; Repeats marks the retry notes.
FiasTransportEvent Note(std::string text, std::string chinese, bool repeats = false) {
    FiasTransportEvent event = Event(FiasTransportEvent::Kind::Note, std::move(text));
    event.Chinese = std::move(chinese);
    event.Repeats = repeats;
    return event;
}

} // namespace

FiasTransport::Connection::Connection() = default;
FiasTransport::Connection::Connection(Connection&&) noexcept = default;
FiasTransport::Connection& FiasTransport::Connection::operator=(Connection&&) noexcept = default;
FiasTransport::Connection::~Connection() = default;

FiasTransport::FiasTransport(FiasTransport&&) noexcept = default;
FiasTransport::~FiasTransport() = default;

FiasTransport FiasTransport::Connecting(FiasAddress pms, Times times, int cancelFd,
                                        FiasTransportTls tls) {
    FiasTransport t;
    t.pms_ = std::move(pms);
    t.times_ = times;
    // Retry waits start at RetryFirst and grow in ScheduleRetry.
    t.retry_ = times.RetryFirst;
    t.cancelFd_ = cancelFd;
    t.tls_ = std::move(tls);
    return t;
}

FiasTransport FiasTransport::Listening(std::uint16_t port, ClientFilter allowed,
                                       FiasTransportTls tls, Times times) {
    FiasTransport t;
    t.allowed_ = std::move(allowed);
    t.tls_ = std::move(tls);
    t.times_ = times;
    int error = 0;
    t.listenFd_ = ListenTcp4(port, 4, SOCK_NONBLOCK, error);
    if (!t.listenFd_.Valid())
        throw FiasLinkError("The FIAS link cannot listen on port " + std::to_string(port) +
                            " (ListenPort in [FiasOption]): " + std::strerror(error) + ".");
    // The port as the bound socket reports it.
    t.listenPort_ = LocalPort(t.listenFd_.Get());
    return t;
}

FiasTransport::Connection* FiasTransport::Find(std::uint64_t id) {
    // Id 0 is never looked up, so a slot whose Id is 0 cannot be found here.
    if (id != 0 && main_.Id == id)
        return &main_;
    if (id != 0 && candidate_.Id == id)
        return &candidate_;
    return nullptr;
}

short FiasTransport::Events(const Connection& c) {
    // While handshaking, the TLS session says whether it waits to read or to write.
    if (c.HandshakeBy)
        return c.Tls->Wants();
    // POLLOUT only while bytes wait in Unsent, so poll does not wake for a writable socket with
    // nothing to send.
    return static_cast<short>(POLLIN | (c.Unsent.empty() ? 0 : POLLOUT));
}

std::vector<pollfd> FiasTransport::PollFds() const {
    std::vector<pollfd> fds;
    if (listenFd_.Valid())
        fds.push_back({listenFd_.Get(), POLLIN, 0});
    // A lost connection is left out; Process closes it.
    for (const Connection* c : {&main_, &candidate_})
        if (c->Fd.Valid() && !c->LostBy)
            fds.push_back({c->Fd.Get(), Events(*c), 0});
    for (const Connection& c : handshaking_)
        fds.push_back({c.Fd.Get(), Events(c), 0});
    return fds;
}

std::optional<FiasTransport::Time> FiasTransport::NextDeadline() const {
    // A connection waits to be closed: a time long past makes the caller's poll return at once.
    if (main_.LostBy || candidate_.LostBy)
        return Time{};
    std::optional<Time> next;
    const auto earliest = [&](Time t) { next = next ? std::min(*next, t) : t; };
    for (const Connection* c : {&main_, &candidate_}) {
        if (!c->Fd.Valid())
            continue;
        if (c->HandshakeBy)
            earliest(*c->HandshakeBy);
        // Decrypted already: no poll would tell of it.
        else if (c->Tls && c->Tls->Pending())
            earliest(Time{});
    }
    for (const Connection& c : handshaking_)
        earliest(*c.HandshakeBy);
    // Connecting with no connection: wake when the next attempt is due.
    if (pms_ && !main_.Fd.Valid())
        earliest(nextAttempt_);
    return next;
}

std::vector<FiasTransportEvent> FiasTransport::Process(const std::vector<pollfd>& polled,
                                                       Time now) {
    std::vector<FiasTransportEvent> events;
    // Descriptors read in this pass, so the pending-TLS pass below does not read them twice.
    std::vector<int> read;
    for (const pollfd& p : polled) {
        if (p.revents == 0)
            continue;
        if (p.fd == listenFd_.Get()) {
            // One accept per wake; further waiting connections are taken on later polls.
            Accept(now, events);
            continue;
        }
        for (Connection* c : {&main_, &candidate_}) {
            if (!c->Fd.Valid() || p.fd != c->Fd.Get())
                continue;
            // Only an outgoing main_ is still handshaking here; its step may finish it, fail it or
            // wait.
            if (c->HandshakeBy) {
                StepHandshake(*c, now, events);
                continue;
            }
            // Flush first; a failure marks the connection lost and skips the read.
            if (p.revents & POLLOUT)
                if (const auto problem = Flush(*c))
                    c->LostBy = problem;
            if (!c->LostBy && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
                read.push_back(p.fd);
                Read(*c, now, events);
            }
        }
        // StepHandshake returns true when the entry is done with, admitted or dropped; it is then
        // erased by index, so the loop stops there.
        for (std::size_t i = 0; i < handshaking_.size(); ++i)
            if (handshaking_[i].Fd.Get() == p.fd && StepHandshake(handshaking_[i], now, events)) {
                handshaking_.erase(handshaking_.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
    }
    // TLS may hold records already decrypted that poll would never report, so those connections
    // are read once more.
    for (Connection* c : {&main_, &candidate_})
        if (c->Fd.Valid() && c->Tls && !c->HandshakeBy && !c->LostBy && c->Tls->Pending() &&
            std::find(read.begin(), read.end(), c->Fd.Get()) == read.end())
            Read(*c, now, events);
    // A handshake not done in time: the PMS's side of it went silent.
    if (main_.Fd.Valid() && main_.HandshakeBy && now >= *main_.HandshakeBy) {
        const auto wait = ScheduleRetry(now);
        events.push_back(Note(
            "FIAS link: no TLS handshake with the PMS at " + main_.Peer + " in time; retrying in " +
                Seconds(wait),
            "FIAS链路：与PMS " + main_.Peer + "的TLS握手超时，" + Seconds(wait) + "后重试", true));
        // Resetting main_ leaves its descriptor invalid, so the retry below starts once
        // nextAttempt_ has come.
        main_ = Connection();
    }
    // Accepted handshakes past their time are dropped without an event; each entry got its
    // HandshakeBy in Accept.
    std::erase_if(handshaking_, [&](const Connection& c) { return now >= *c.HandshakeBy; });
    // Reaches the connections a failed Flush marked lost; losses found by Read were closed already
    // and their descriptors are invalid.
    for (Connection* c : {&main_, &candidate_})
        if (c->Fd.Valid() && c->LostBy)
            Lost(*c, *c->LostBy, now, events);
    // Runs after the closes above, which may have moved nextAttempt_ later.
    if (pms_ && !main_.Fd.Valid() && now >= nextAttempt_)
        StartAttempt(now, events);
    return events;
}

bool FiasTransport::StepHandshake(Connection& c, Time now,
                                  std::vector<FiasTransportEvent>& events) {
    // Only the holder slot in connecting mode is an outgoing connection; every other one was
    // accepted.
    const bool connecting = &c == &main_ && pms_;
    try {
        // False: the step needs more I/O, and the connection stays as it is.
        if (!c.Tls->HandshakeStep())
            return false;
    } catch (const TlsError& e) {
        // A refused peer gets a Refused event naming its host, then falls through to the reset
        // below.
        if (e.Why == TlsError::Cause::Refused) {
            FiasTransportEvent refused = Event(FiasTransportEvent::Kind::Refused, c.Host);
            refused.Why = e.what();
            events.push_back(std::move(refused));
        } else if (connecting) {
            const auto wait = ScheduleRetry(now);
            events.push_back(Note("FIAS link: no TLS handshake with the PMS at " + c.Peer + " (" +
                                      e.what() + "); retrying in " + Seconds(wait),
                                  "FIAS链路：与PMS " + c.Peer + "的TLS握手失败（" + e.what() +
                                      "），" + Seconds(wait) + "后重试",
                                  true));
            // Resetting c empties the slot or the handshaking_ entry; the caller erases such an
            // entry.
            c = Connection();
            return true;
        }
        // Closed before anything it sent was read; connecting, tried again.
        if (connecting)
            ScheduleRetry(now);
        c = Connection();
        return true;
    }
    // With HandshakeBy unset, Events, Flush, Read and Close treat the connection as established.
    c.HandshakeBy.reset();
    if (connecting) {
        // The outgoing connection gets its id only now, so Find and Send cannot reach it before
        // the PMS's certificate passed.
        c.Id = ++lastId_;
        events.push_back(Event(FiasTransportEvent::Kind::Connected, c.Peer, c.Id));
    } else {
        // Moves the connection out; the caller erases the moved-from handshaking_ entry.
        Admit(std::move(c), events);
    }
    return true;
}

void FiasTransport::StartAttempt(Time now, std::vector<FiasTransportEvent>& events) {
    // The one connect path of the project: every address the name resolves
    // to, in turn.
    try {
        // ConnectTcp waits up to ConnectWithin, and cancelFd_ can cut the wait short with
        // WaitCancelled.
        main_.Fd = ConnectTcp(pms_->Host, pms_->Port, Deadline(times_.ConnectWithin), cancelFd_);
    } catch (const WaitCancelled&) {
        // No note, and retry_ is not doubled.
        nextAttempt_ = now + retry_;
        return; // stopping
    } catch (const std::exception& e) {
        // "host:port: why": the address is said already.
        std::string why = e.what();
        const std::string prefix = pms_->Text() + ": ";
        // Example: "pms:5009: connection refused" becomes "connection refused".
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
    SetTcpKeepalive(main_.Fd.Get(), Keepalive);
    main_.Peer = pms_->Text();
    main_.Host = pms_->Host;
    // Nothing queued for an earlier connection goes to this one.
    main_.Unsent.clear();
    main_.LostBy.reset();
    if (tls_.Credentials) {
        // Connected once the PMS's certificate has passed.
        try {
            main_.Tls = std::make_unique<TlsSession>(
                TlsSession::Client(main_.Fd.Get(), tls_.Credentials, tls_.PeerName));
        } catch (const TlsError& e) {
            main_ = Connection();
            const auto wait = ScheduleRetry(now);
            events.push_back(
                Note(std::string("FIAS link: ") + e.what() + "; retrying in " + Seconds(wait),
                     std::string("FIAS链路：") + e.what() + "，" + Seconds(wait) + "后重试", true));
            return;
        }
        main_.HandshakeBy = now + times_.HandshakeWithin;
        // The first step runs at once and may already finish or fail the handshake.
        StepHandshake(main_, now, events);
        return;
    }
    main_.Id = ++lastId_;
    events.push_back(Event(FiasTransportEvent::Kind::Connected, main_.Peer, main_.Id));
}

// Returns the wait for this retry and doubles the next one up to RetryMost. Example: RetryFirst 1
// s and RetryMost 8 s give waits of 1, 2, 4, 8, 8 s until ResetRetry.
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
    // Closed goes out before any note from Close.
    events.push_back(Event(FiasTransportEvent::Kind::Closed, why, id));
    const auto closeEvents = Close(id, now);
    events.insert(events.end(), closeEvents.begin(), closeEvents.end());
}

std::vector<FiasTransportEvent> FiasTransport::Close(std::uint64_t connection, Time now) {
    std::vector<FiasTransportEvent> events;
    Connection* c = Find(connection);
    if (!c)
        return events;
    // One non-blocking try; what does not fit is dropped with the connection, and a failure is
    // ignored.
    if (!c->LostBy)
        Flush(*c);
    // Sends the TLS close without waiting, only on a session that finished its handshake and is
    // not lost.
    if (c->Tls && !c->HandshakeBy && !c->LostBy)
        c->Tls->End(Now());
    const bool holder = c == &main_;
    *c = Connection();
    // Only losing the holder in connecting mode schedules a reconnect; a candidate or a listening
    // link does not.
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
    // An id that is not the current candidate, such as one replaced by a newer connection, changes
    // nothing.
    if (candidate == 0 || candidate_.Id != candidate)
        return events;
    if (main_.Fd.Valid()) {
        // The PMS has started over: its old connection is of no more use.
        events.push_back(Note("FIAS link: a new connection from " + candidate_.Peer +
                                  " replaces the one from " + main_.Peer,
                              "FIAS链路：来自" + candidate_.Peer + "的新连接已握手，取代来自" +
                                  main_.Peer + "的连接"));
        // The old holder gets its Closed event; pms_ is unset when listening, so no reconnect is
        // scheduled.
        Lost(main_, "replaced by a new connection", now, events);
    }
    main_ = std::move(candidate_);
    // Leaves the candidate slot empty for the next accepted connection.
    candidate_ = Connection();
    return events;
}

void FiasTransport::ResetRetry() {
    // The next failure waits RetryFirst again.
    retry_ = times_.RetryFirst;
}

void FiasTransport::Accept(Time now, std::vector<FiasTransportEvent>& events) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listenFd_.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return; // gone before it was taken, or out of descriptors: the next one then
    UniqueFd taken(fd);
    // Addresses are compared in host byte order; a peer that is not IPv4 is refused whenever a
    // filter applies.
    if (!allowed_.AllowsEveryone() &&
        (peer.sin_family != AF_INET || !allowed_.Allows(ntohl(peer.sin_addr.s_addr)))) {
        // Closed before it is read: a stranger never reaches the link.
        events.push_back(Event(FiasTransportEvent::Kind::Refused, HostText(peer)));
        return;
    }
    SetTcpKeepalive(fd, Keepalive);
    Connection c;
    c.Fd = std::move(taken);
    c.Peer = PeerText(peer);
    c.Host = HostText(peer);
    if (!tls_.Credentials) {
        Admit(std::move(c), events);
        return;
    }
    // Its certificate first: nothing it sends is read before that passed.
    c.Tls = std::make_unique<TlsSession>(TlsSession::Server(c.Fd.Get(), tls_.Credentials));
    c.HandshakeBy = now + times_.HandshakeWithin;
    // At most MostHandshakes accepted connections handshake at once; the oldest gives way.
    if (handshaking_.size() >= MostHandshakes)
        handshaking_.erase(handshaking_.begin());
    handshaking_.push_back(std::move(c));
    // The new entry is the last one, so a finished or failed first step removes it with pop_back.
    if (StepHandshake(handshaking_.back(), now, events))
        handshaking_.pop_back();
}

void FiasTransport::Admit(Connection&& c, std::vector<FiasTransportEvent>& events) {
    // A free main_ takes the connection as holder at once; otherwise it becomes the candidate, and
    // an older candidate is closed first with its own Closed event.
    Connection& slot = main_.Fd.Valid() ? candidate_ : main_;
    if (slot.Fd.Valid()) {
        events.push_back(
            Event(FiasTransportEvent::Kind::Closed, "replaced by a newer connection", slot.Id));
        slot = Connection();
    }
    slot = std::move(c);
    slot.Id = ++lastId_;
    FiasTransportEvent connected = Event(FiasTransportEvent::Kind::Connected, slot.Peer, slot.Id);
    // Tells the caller this connection waits for Promote.
    connected.Candidate = &slot == &candidate_;
    events.push_back(std::move(connected));
}

void FiasTransport::Read(Connection& c, Time now, std::vector<FiasTransportEvent>& events) {
    // At most 16 reads of 4096 bytes, 64 KiB, per call; the rest waits for the next pass.
    char chunk[4096];
    std::string received;
    // Bounded, so that a PMS that floods the link cannot starve the rest.
    for (int i = 0; i < 16; ++i) {
        std::optional<std::string> lost;
        if (c.Tls) {
            try {
                const auto n = c.Tls->TryRecv(chunk, sizeof chunk);
                // Nothing available now; a zero count below means the peer closed.
                if (!n)
                    break;
                if (*n > 0) {
                    received.append(chunk, *n);
                    continue;
                }
                lost = "the PMS closed the connection";
            } catch (const TlsError& e) {
                lost = e.what();
            }
        } else {
            const ssize_t n = ::recv(c.Fd.Get(), chunk, sizeof chunk, 0);
            if (n > 0) {
                received.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            // An interrupted call still uses up one of the 16 turns.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            lost = n == 0 ? "the PMS closed the connection" : std::string(std::strerror(errno));
        }
        // Bytes read before the loss go out first, then the Closed event from Lost.
        if (!received.empty())
            events.push_back(Event(FiasTransportEvent::Kind::Received, std::move(received), c.Id));
        // Set before Lost so that Close neither flushes nor ends the TLS session on a dead
        // connection.
        c.LostBy = *lost;
        Lost(c, *c.LostBy, now, events);
        return;
    }
    if (!received.empty())
        events.push_back(Event(FiasTransportEvent::Kind::Received, std::move(received), c.Id));
}

void FiasTransport::Send(std::uint64_t connection, std::string_view bytes) {
    Connection* c = Find(connection);
    // Unknown, zero or lost ids drop the bytes without a word.
    if (!c || c->LostBy)
        return;
    c->Unsent.append(bytes);
    if (auto problem = Flush(*c)) {
        c->LostBy = std::move(problem);
        // Nothing more goes out; NextDeadline now returns at once and Process closes the
        // connection.
        c->Unsent.clear();
    }
}

// Sends what the socket takes now and keeps the rest for a POLLOUT; returns why the connection is
// lost, or nullopt.
std::optional<std::string> FiasTransport::Flush(Connection& c) {
    while (!c.Unsent.empty()) {
        if (c.Tls) {
            if (c.HandshakeBy)
                return std::nullopt; // goes once the handshake is done
            try {
                const auto n = c.Tls->TrySend(c.Unsent);
                // No count: the TLS session cannot send now, and the size check below decides.
                if (n) {
                    c.Unsent.erase(0, *n);
                    continue;
                }
            } catch (const TlsError& e) {
                return std::string(e.what());
            }
        } else {
            const ssize_t n = ::send(c.Fd.Get(), c.Unsent.data(), c.Unsent.size(), MSG_NOSIGNAL);
            if (n > 0) {
                c.Unsent.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                return std::string("sending failed: ") + std::strerror(errno);
        }
        // The socket takes nothing now: a queue past MaxUnsent counts as a PMS that has stopped
        // reading, and a smaller one waits for POLLOUT.
        if (c.Unsent.size() > MaxUnsent)
            return "the PMS takes nothing more";
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace keyvane
