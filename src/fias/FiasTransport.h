#pragma once

#include "common/TcpSocket.h"
#include "fias/FiasOptions.h"

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane {

// The link cannot listen on its port. It stops start-up; the message names
// the setting.
class FiasLinkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What happened on the link's connection.
struct FiasTransportEvent {
    enum class Kind {
        Connected, // Text: the PMS's address
        Received,  // Text: the bytes
        Closed,    // Text: why; the connection is gone
        Note,      // Text: a state line (retrying, a connection replaced)
    };
    Kind EventKind = Kind::Note;
    std::string Text;
};

// The connection's timings. The defaults are what the link runs with.
struct FiasTransportTimes {
    std::chrono::milliseconds RetryFirst{1000};
    std::chrono::milliseconds RetryMost{30000};
    std::chrono::milliseconds ConnectWithin{5000};
};

// The link's TCP side, never blocking: the lock side connects to the PMS
// and, after a loss or a failed attempt, tries again (first after
// RetryFirst, each later wait twice the last, up to RetryMost); or it
// listens and takes the PMS's connections, a newer one replacing the
// older. One connection at a time. The link's thread polls what PollFds
// lists and gives the outcome to Process.
class FiasTransport {
  public:
    using Time = std::chrono::steady_clock::time_point;

    using Times = FiasTransportTimes;
    // Bytes waiting to go out beyond this: the PMS does not read, the
    // connection is taken as lost.
    static constexpr std::size_t MaxUnsent = 1024 * 1024;

    // The first attempt is made at the first Process.
    static FiasTransport Connecting(FiasAddress pms, Times times = {});
    // Listens on every IPv4 address at `port` (0: any free port). Throws
    // FiasLinkError when it cannot.
    static FiasTransport Listening(std::uint16_t port);

    FiasTransport(FiasTransport&&) noexcept = default;
    FiasTransport& operator=(FiasTransport&&) = delete;

    std::vector<pollfd> PollFds() const;
    // When Process next has something to do without a descriptor being
    // ready: a connection attempt, or one that takes too long.
    std::optional<Time> NextDeadline() const;
    // `polled`: what PollFds gave, with the poll's answers.
    std::vector<FiasTransportEvent> Process(const std::vector<pollfd>& polled, Time now);

    // Queued for the connection; dropped when there is none.
    void Send(std::string_view bytes);
    // Closes the connection (after one last try to send what waits); a
    // connecting transport says when it tries again.
    std::vector<FiasTransportEvent> Close(Time now);
    // The link came alive: the next loss is retried after RetryFirst again.
    void ResetRetry();

    bool Connected() const { return fd_.Valid() && !connecting_; }
    // The listening port; 0 when connecting.
    std::uint16_t ListeningPort() const { return listenPort_; }

  private:
    FiasTransport() = default;
    void StartAttempt(Time now, std::vector<FiasTransportEvent>& events);
    void Failed(const std::string& why, Time now, std::vector<FiasTransportEvent>& events);
    void Lost(const std::string& why, Time now, std::vector<FiasTransportEvent>& events);
    void CloseConnection();
    // Sets the next attempt after the current wait, doubles the wait up to
    // RetryMost, and gives the wait it set.
    std::chrono::milliseconds ScheduleRetry(Time now);
    void Accept(Time now, std::vector<FiasTransportEvent>& events);
    void Read(Time now, std::vector<FiasTransportEvent>& events);
    // What keeps the bytes from going out; nullopt while all is well.
    std::optional<std::string> Flush();

    std::optional<FiasAddress> pms_; // connecting; else listening
    Times times_;
    UniqueFd listenFd_;
    std::uint16_t listenPort_ = 0;
    UniqueFd fd_;
    bool connecting_ = false;
    std::string peer_;
    Time connectBy_{}, nextAttempt_{};
    std::chrono::milliseconds retry_{};
    std::string unsent_;
};

} // namespace keyvane
