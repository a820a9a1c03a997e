/*
 * Plays the PMS side of a FIAS link over TCP. A PmsEnd either listens for and accepts a lock
 * side's connection, or connects to one. Records go out converted from UTF-8 into the code page
 * and framed. Incoming bytes are fed to a FiasFramer, whose frames wait in a queue until Next
 * takes them. Handshake, Ask, Until and End are built on Send and Next, and each shares one
 * overall end time across all its waits. A new connection resets the framer, the queue and the
 * closed flag, while the sent and taken counters keep counting.
 */
#include "cli/PmsEnd.h"

#include "common/Clock.h"
#include "common/TcpSocket.h"
#include "fias/FiasLink.h"
#include "fias/FiasRecord.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <thread>

namespace keyvane {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Forever maps to a Deadline with an empty time point; any other limit is counted from now on the
// Deadline's clock.
Deadline Within(PmsEnd::Ms limit) {
    if (limit == PmsEnd::Forever)
        return Deadline(std::optional<Deadline::Clock::time_point>());
    return Deadline(std::optional(Deadline::Clock::now() + limit));
}

// Gives the time left until `end`, never negative, so a passed end gives 0, which does not wait.
// The max time point made by EndOf(Forever) maps back to Forever. For example, an end 250 ms away
// gives Ms(250).
PmsEnd::Ms Left(SteadyClock::time_point end) {
    if (end == SteadyClock::time_point::max())
        return PmsEnd::Forever;
    return std::max(PmsEnd::Ms(0),
                    std::chrono::duration_cast<PmsEnd::Ms>(end - SteadyClock::now()));
}

// Forever becomes time_point::max instead of now plus Ms::max, which would overflow.
SteadyClock::time_point EndOf(PmsEnd::Ms limit) {
    return limit == PmsEnd::Forever ? SteadyClock::time_point::max() : SteadyClock::now() + limit;
}

sockaddr_in Ipv4(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        throw PmsEndError("not an IPv4 address: " + address);
    return a;
}

std::string Why(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

} // namespace

PmsEnd::PmsEnd(const std::string& codePage) : PmsEnd(codePage, SystemClock::Instance()) {}

PmsEnd::PmsEnd(const std::string& codePage, const Clock& wallClock)
    : codePage_(codePage), clock_(wallClock) {}

PmsEnd::~PmsEnd() = default;

void PmsEnd::Echo(std::string_view mark, std::string_view text) const {
    if (echo_)
        *echo_ << mark << text << '\n' << std::flush;
}

// A failure in socket, setsockopt, bind or listen throws with errno's reason. The socket stays in
// listener_, and the port actually bound is returned, which is how a caller passing 0 learns its
// port.
std::uint16_t PmsEnd::Listen(std::uint16_t port, const std::string& address) {
    const sockaddr_in a = Ipv4(address, port);
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A check run again at once finds its port free.
    const int one = 1;
    if (!listener_.Valid() ||
        ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.Get(), 4) != 0)
        throw PmsEndError(Why("cannot listen on port " + std::to_string(port)));
    return LocalPort(listener_.Get());
}

// Returns false without throwing when there is no listener, nothing arrives by the deadline, or
// accept fails. A taken connection replaces the current link through Opened.
bool PmsEnd::Accept(Ms limit) {
    if (!listener_.Valid() || !AwaitFd(listener_.Get(), POLLIN, Within(limit)))
        return false;
    const int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    Opened(fd);
    return true;
}

void PmsEnd::Connect(std::uint16_t port, Ms limit, const std::string& from) {
    Drop();
    const sockaddr_in local = Ipv4(from, 0), lockSide = Ipv4("127.0.0.1", port);
    const auto end = EndOf(limit);
    for (;;) {
        // A fresh socket is made for each attempt; UniqueFd closes a failed one when the loop goes
        // round.
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
            ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&lockSide), sizeof lockSide) ==
                0) {
            Opened(fd.Release());
            return;
        }
        // The time check comes after an attempt, so even a limit of 0 tries once.
        if (Left(end) == Ms(0))
            throw PmsEndError("the lock side does not listen on " + std::to_string(port));
        std::this_thread::sleep_for(Ms(20));
    }
}

void PmsEnd::ConnectTo(const std::string& host, std::uint16_t port, Ms limit) {
    Drop();
    try {
        // ConnectTcp's runtime_error is rethrown as PmsEndError, so callers catch a single type.
        Opened(ConnectTcp(host, port, Within(limit)).Release());
    } catch (const std::runtime_error& e) {
        throw PmsEndError(e.what());
    }
}

// Drop closes any earlier link first. The framer and the frame queue are then emptied, so bytes
// from the old connection cannot join a record on the new one.
void PmsEnd::Opened(int fd) {
    Drop();
    link_.Reset(fd);
    // Each send goes out as its own segment, so that split records arrive split.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    closed_ = false;
    framer_ = FiasFramer();
    frames_.clear();
}

void PmsEnd::Drop() {
    link_.Reset();
}

// The send is bounded by Patience, whatever limit the caller's own wait has. A nonzero result of
// SendAll is reported through strerror.
void PmsEnd::SendBytes(std::string_view bytes) {
    if (!link_.Valid())
        throw PmsEndError("no link to send on");
    if (const int error = SendAll(link_.Get(), bytes, Within(Patience)))
        throw PmsEndError(std::string("cannot send: ") + std::strerror(error));
}

// The text is converted and framed before it is echoed and sent, so a record that cannot go out is
// neither echoed nor counted. An empty framing is reported as a record holding STX or ETX.
void PmsEnd::Send(const std::string& text) {
    const auto bytes = codePage_.FromUtf8(text);
    if (!bytes)
        throw PmsEndError("the record does not go into " + codePage_.Name() + ": " + text);
    const std::string framed = FiasFramed(*bytes);
    if (framed.empty())
        throw PmsEndError("a record cannot hold STX or ETX: " + AsciiOnly(*bytes));
    Echo("> ", text);
    SendBytes(framed);
    ++sent_;
}

// Waits for readable bytes, reads up to 4096 of them, and feeds them to the framer, queueing each
// whole frame. recv returning 0 means the peer closed, and a real error also marks the link
// closed. EINTR or EAGAIN leave it open and return true, so the caller waits again.
bool PmsEnd::Fill(const Deadline& deadline) {
    if (closed_ || !link_.Valid() || !AwaitFd(link_.Get(), POLLIN, deadline))
        return false;
    char chunk[4096];
    const ssize_t n = ::recv(link_.Get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
        closed_ = n == 0 || (errno != EINTR && errno != EAGAIN);
        return !closed_;
    }
    for (FiasFrame& frame : framer_.Feed(std::string_view(chunk, static_cast<std::size_t>(n))))
        frames_.push_back(std::move(frame));
    return true;
}

// Calls Fill under one deadline until a frame is queued, so a chunk holding only part of a record
// keeps waiting for the rest. Frames already queued are returned without touching the socket, even
// after the peer closed.
std::optional<std::string> PmsEnd::Next(Ms limit) {
    const Deadline deadline = Within(limit);
    while (frames_.empty())
        if (!Fill(deadline))
            return std::nullopt;
    const FiasFrame frame = std::move(frames_.front());
    frames_.pop_front();
    // A Dropped frame is taken off the queue before the throw, so a later Next moves on to the
    // frame after it.
    if (frame.FrameKind == FiasFrame::Kind::Dropped)
        throw PmsEndError("the lock side sent what is no record: " + frame.Bytes);
    const auto text = codePage_.ToUtf8(frame.Bytes);
    if (!text)
        throw PmsEndError("the lock side sent a record that is not " + codePage_.Name() + ": " +
                          AsciiOnly(frame.Bytes));
    ++taken_;
    Echo("< ", *text);
    return text;
}

// Every record up to the wanted type is kept, so the error can list what came instead. The match
// is on the type followed by '|', so "LA" matches "LA|..." but not a longer type that starts with
// LA.
std::vector<std::string> PmsEnd::Until(const std::string& type, Ms limit) {
    const auto end = EndOf(limit);
    std::vector<std::string> records;
    for (;;) {
        const auto record = Next(Left(end));
        if (!record) {
            std::string seen;
            for (const auto& r : records)
                seen += " " + r;
            throw PmsEndError("no " + type +
                              " from the lock side; it sent:" + (seen.empty() ? " nothing" : seen));
        }
        records.push_back(*record);
        if (record->starts_with(type + "|"))
            return records;
    }
}

// Keeps reading, and queueing any records that arrive, until recv reports the close. It returns
// false only when Fill fails with the close flag unset: no bytes in time, or no link.
bool PmsEnd::ClosedByLockSide(Ms limit) {
    const Deadline deadline = Within(limit);
    while (!closed_)
        if (!Fill(deadline) && !closed_)
            return false;
    return true;
}

// Sends an LS dated by the clock, then collects records until the lock side's LA. Each LS from the
// lock side is answered with LA and left out of the result; the LA itself is included, and a final
// LA closes the handshake.
std::vector<std::string> PmsEnd::Handshake(Ms limit) {
    const auto end = EndOf(limit);
    Send(FiasLinkStart(clock_.Now()).Text());
    std::vector<std::string> records;
    for (;;) {
        const auto record = Next(Left(end));
        if (!record)
            throw PmsEndError("no handshake: the lock side sent no LA");
        if (record->starts_with("LS|")) {
            Send("LA|"); // the lock side asks whether we are there
            continue;
        }
        records.push_back(*record);
        if (record->starts_with("LA|"))
            break;
    }
    Send("LA|");
    return records;
}

std::string PmsEnd::Ask(const std::string& record, Ms limit) {
    const auto end = EndOf(limit);
    Send(record);
    // Only a KZ is answered by a KZ; any other record waits for a KA. Records of other types
    // arriving meanwhile are skipped, but an LE ends the wait with an error.
    const std::string type = record.starts_with("KZ|") ? "KZ|" : "KA|";
    for (;;) {
        const auto answer = Next(Left(end));
        if (!answer)
            throw PmsEndError("no answer to " + record.substr(0, 2) + " from the lock side");
        if (answer->starts_with("LE|"))
            throw PmsEndError("the lock side ended the link");
        if (answer->starts_with(type))
            return *answer;
    }
}

// Sends LE and reads until an LE comes back, dropping other records; returns false when the link
// closes or the limit passes first.
bool PmsEnd::End(Ms limit) {
    const auto end = EndOf(limit);
    Send("LE|");
    while (const auto record = Next(Left(end)))
        if (record->starts_with("LE|"))
            return true;
    return false;
}

// Parses the whole record on each call, so fetching several fields from one record parses it once
// per field.
std::string RecordField(std::string_view record, std::string_view id) {
    return ParseFiasRecord(record).Record.Value(id);
}

} // namespace keyvane
