/*
 * Simulates a PMS for the partition tests. A background thread, started by the constructor and
 * stopped by the destructor, runs Run, which polls an eventfd, a listening socket made inside a
 * network namespace, and every open connection. Incoming bytes are split into records framed by
 * 0x02 and 0x03 and answered in Received. Every accept, send, receipt and close is appended to
 * events_ under mutex_, which Events copies out. Only Run touches connections_; AskNext reaches it
 * only through nextEncoder_ and askedWs_ under the same mutex, and Traffic through the atomic
 * traffic_.
 */
#include "PartitionPms.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace keyvane::test {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Wall-clock milliseconds, so event times compare with times taken by other processes;
// steady_clock is used only for the waits.
std::int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A listening socket made inside the namespace: the thread that makes it
// enters the namespace, and the socket stays there whoever uses it.
int ListenIn(const std::string& namespacePath, const std::string& address, std::uint16_t port) {
    int fd = -1;
    std::string error;
    // A throwaway thread calls setns so the caller's own network namespace never changes; join
    // makes fd and error readable afterwards.
    std::thread([&] {
        const int ns = ::open(namespacePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            error = "enter " + namespacePath + ": " + std::strerror(errno);
            if (ns >= 0)
                ::close(ns);
            return;
        }
        ::close(ns);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // On a failed bind or listen the socket is closed and fd reset to -1, which the caller
        // turns into an exception carrying error.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
            error = "listen at " + address + ": " + std::strerror(errno);
            ::close(fd);
            fd = -1;
        }
    }).join();
    if (fd < 0)
        throw std::runtime_error("partition PMS: " + error);
    return fd;
}

std::string PeerOf(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Stays "?" when getpeername fails.
    char host[INET_ADDRSTRLEN] = "?";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
        ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    return host;
}

} // namespace

std::string RecordField(const std::string& record, const std::string& id) {
    // Fields start after each '|', so the record type before the first '|' is never matched: for
    // "KA|WS12|" and "WS", at is 2, end is 7, and substr(5, 2) gives "12".
    std::size_t at = record.find('|');
    while (at != std::string::npos && at + 1 < record.size()) {
        const std::size_t end = record.find('|', at + 1);
        if (record.compare(at + 1, id.size(), id) == 0)
            return record.substr(at + 1 + id.size(), end - at - 1 - id.size());
        at = end;
    }
    return "";
}

PartitionPms::PartitionPms(const std::string& namespacePath, const std::string& address,
                           std::uint16_t port, Mode mode, int encoders)
    : mode_(mode), encoders_(encoders) {
    // The socket and the eventfd exist before the thread starts, since Run polls both from its
    // first pass; if ListenIn throws, no thread is started.
    listenFd_ = ListenIn(namespacePath, address, port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
}

PartitionPms::~PartitionPms() {
    stop_ = true;
    const std::uint64_t one = 1;
    // The eventfd write makes poll return at once instead of after its 50 ms timeout.
    if (::write(wakeFd_, &one, sizeof one) < 0) {
        // The thread's poll ends within its own wait all the same.
    }
    // Descriptors are closed only after join, since the thread may still be polling or using them.
    thread_.join();
    for (auto& [id, c] : connections_)
        ::close(c.Fd);
    ::close(listenFd_);
    ::close(wakeFd_);
}

void PartitionPms::Traffic(bool on) {
    traffic_ = on;
}

std::optional<int> PartitionPms::AskNext(int encoder, std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(mutex_);
        // askedWs_ is cleared together with setting nextEncoder_, so a WS from an earlier ask is
        // never returned for this one.
        nextEncoder_ = encoder;
        askedWs_.reset();
    }
    const auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            if (askedWs_)
                return askedWs_;
        }
        std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mutex_);
    // On timeout the ask is withdrawn, so a later request does not take that encoder.
    nextEncoder_.reset();
    return std::nullopt;
}

std::vector<PmsEvent> PartitionPms::Events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void PartitionPms::Log(PmsEvent::Kind kind, const Connection& c, const std::string& record) {
    std::lock_guard lock(mutex_);
    events_.push_back({kind, WallMs(), c.Id, c.Peer, record});
}

void PartitionPms::Send(Connection& c, const std::string& record) {
    // Each record travels between 0x02 and 0x03, the same framing Run parses on receipt.
    const std::string framed = "\x02" + record + "\x03";
    // Small records on a socket whose buffer is never near full: a send
    // that does not take them all means the connection is gone.
    if (::send(c.Fd, framed.data(), framed.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(framed.size())) {
        Close(c, std::strerror(errno));
        return;
    }
    Log(PmsEvent::Kind::Sent, c, record);
}

void PartitionPms::Close(Connection& c, const std::string& why) {
    // A second Close of the same connection does nothing; the reason becomes the Closed event's
    // record.
    if (c.Fd < 0)
        return;
    ::close(c.Fd);
    c.Fd = -1;
    Log(PmsEvent::Kind::Closed, c, why);
}

void PartitionPms::Received(Connection& c, const std::string& record) {
    Log(PmsEvent::Kind::Received, c, record);
    // The first two characters are the record type; a shorter record gives a shorter type that
    // matches nothing.
    const std::string type = record.substr(0, 2);
    // Only the first LA marks the connection alive; IdleSince is set so that its first request
    // waits for Pause.
    if (type == "LA" && !c.Alive) {
        c.Alive = true;
        c.IdleSince = SteadyClock::now();
        Send(c, "LA|");
        Log(PmsEvent::Kind::Alive, c);
    } else if (type == "LS") {
        // The lock side's alive check or opening.
        Send(c, "LA|");
    } else if (type == "LE") {
        Send(c, "LE|");
        Close(c, "LE");
    } else if ((type == "KA" || type == "KZ") && c.Waiting &&
               RecordField(record, "WS") == std::to_string(*c.Waiting)) {
        c.Waiting.reset();
        c.IdleSince = SteadyClock::now();
    }
}

void PartitionPms::Run() {
    while (!stop_) {
        // Index 0 is the eventfd, 1 the listener, and 2 onward the connections in map order; a
        // connection accepted in this pass is first polled on the next.
        std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (const auto& [id, c] : connections_)
            fds.push_back({c.Fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 50);
        const auto now = SteadyClock::now();
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                // In OneAtATime every older connection is closed before the new one is added;
                // erase_if below removes them.
                if (mode_ == Mode::OneAtATime)
                    for (auto& [id, c] : connections_)
                        Close(c, "replaced by a newer connection");
                Connection c;
                c.Fd = fd;
                c.Id = ++lastId_;
                c.Peer = PeerOf(fd);
                auto& added = connections_[c.Id] = std::move(c);
                Log(PmsEvent::Kind::Accepted, added);
                // Each new connection is opened with this fixed LS record.
                Send(added, "LS|DA261215|TI102030|");
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            for (auto& [id, c] : connections_) {
                if (c.Fd != fds[i].fd)
                    continue;
                char chunk[4096];
                // EAGAIN or EINTR leave the connection open with nothing appended; zero bytes
                // means the peer closed.
                const ssize_t n = ::recv(c.Fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    Close(c, n == 0 ? "closed by the lock side" : std::strerror(errno));
                    break;
                }
                if (n > 0)
                    c.Inbox.append(chunk, static_cast<std::size_t>(n));
                for (;;) {
                    const std::size_t stx = c.Inbox.find('\x02');
                    const std::size_t etx =
                        stx == std::string::npos ? stx : c.Inbox.find('\x03', stx);
                    // An unfinished frame stays in Inbox for the next recv, and bytes before the
                    // 0x02 are dropped with the frame; parsing stops once Received has closed the
                    // connection, as after LE.
                    if (etx == std::string::npos || c.Fd < 0)
                        break;
                    const std::string record = c.Inbox.substr(stx + 1, etx - stx - 1);
                    c.Inbox.erase(0, etx + 1);
                    Received(c, record);
                }
                // Each ready fd belongs to at most one connection, so the search stops at the
                // match.
                break;
            }
        }
        // Closed connections are dropped here, before the traffic step, so newest is chosen only
        // among open ones.
        std::erase_if(connections_, [](const auto& entry) { return entry.second.Fd < 0; });

        // The traffic: one request waited for on each live connection; the
        // one AskNext asked for goes on the newest.
        std::optional<int> asked;
        {
            std::lock_guard lock(mutex_);
            asked = nextEncoder_;
        }
        Connection* newest = nullptr;
        // The map is ordered by Id, so newest ends up as the live connection with the highest Id.
        for (auto& [id, c] : connections_)
            if (c.Alive)
                newest = &c;
        for (auto& [id, c] : connections_) {
            if (!c.Alive || c.Fd < 0)
                continue;
            // A request left unanswered for Patience is dropped, so the connection can get a new
            // one.
            if (c.Waiting && now - c.WaitingSince >= Patience)
                c.Waiting.reset(); // given up: an answer now is late
            const bool isAsked = asked && &c == newest;
            // A connection gets a request only when it awaits none, traffic is on or it is the
            // asked one, and Pause has passed since its last answer or its LA.
            if (c.Waiting || (!traffic_ && !isAsked) || now - c.IdleSince < Pause)
                continue;
            const int ws = ++nextWs_;
            // Without an ask the encoder follows ws: with 3 encoders, ws 1, 2, 3 give encoders 2,
            // 3, 1.
            const int encoder = isAsked ? *asked : 1 + ws % encoders_;
            c.Waiting = ws;
            c.WaitingSince = now;
            // The room is RoomOf(ws), so ws 7 gives room 10007 and a written card can be matched
            // to its request.
            Send(c, "KR|KC" + std::to_string(encoder) + "|WS" + std::to_string(ws) + "|RN" +
                        RoomOf(ws) + "|KTN|GD301218|DT11:30|G#G" + std::to_string(ws) +
                        "|GNMeier|");
            // The ask is used by this one request and its WS published for AskNext; asked is
            // cleared so no other connection in this pass takes it.
            if (isAsked) {
                std::lock_guard lock(mutex_);
                nextEncoder_.reset();
                askedWs_ = ws;
                asked.reset();
            }
        }
    }
}

} // namespace keyvane::test
