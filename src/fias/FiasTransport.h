#pragma once

#include "common/ClientFilter.h"
#include "common/TcpSocket.h"
#include "fias/FiasOptions.h"

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane {

class TlsCredentials;
class TlsSession;

// The link cannot listen on its port. It stops start-up; the message names
// the setting.
class FiasLinkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What happened on the link's connections. Each connection has a number of
// its own, never used again, so that nothing meant for one goes out on
// another.
struct FiasTransportEvent {
    enum class Kind {
        Connected, // Text: the PMS's address
        Received,  // Text: the bytes
        Closed,    // Text: why; the connection is gone
        Note,      // Text: a state line (retrying, a connection replaced)
        Refused,   // Text: the address of a peer that is not let in; Why: the
                   // TLS handshake's refusal, empty for one not in the list
    };
    Kind EventKind = Kind::Note;
    std::string Text;
    std::uint64_t Connection = 0;
    // Connected: a new connection while another one holds the link; it
    // takes the link only once Promote says so.
    bool Candidate = false;
    // Note: the line as the window shows it, and whether it is one that
    // comes again and again while the PMS is away.
    std::string Chinese;
    bool Repeats = false;
    std::string Why;
};

// The connection's timings. The defaults are what the link runs with.
struct FiasTransportTimes {
    std::chrono::milliseconds RetryFirst{1000};
    std::chrono::milliseconds RetryMost{30000};
    std::chrono::milliseconds ConnectWithin{5000};
    // Under TLS, from the TCP connection to the handshake's end.
    std::chrono::milliseconds HandshakeWithin{10000};
};

// The link under TLS: this side's certificate and key, and the CA that the
// PMS's certificate must chain to; connecting, the name it must carry too.
struct FiasTransportTls {
    std::shared_ptr<const TlsCredentials> Credentials; // null: plain TCP
    std::string PeerName;
};

// The link's TCP side: the lock side connects to the PMS and, after a loss
// or a failed attempt, tries again (first after RetryFirst, each later wait
// twice the last, up to RetryMost); or it listens and takes the
// connections of the peers its filter lets in. Under TLS a connection is
// Connected only once its handshake is done and the PMS's certificate has
// passed; a PMS that fails is Refused before anything it sends is read.
// Every connection's socket has Keepalive, so that a path that died is
// noticed while the PMS is silent. Listening, a connection that
// comes while another holds the link is a candidate: it replaces the
// holder only when the link's thread, once the candidate has done the
// handshake, calls Promote; a newer candidate replaces an older one. The
// link's thread polls what PollFds lists and gives the outcome to Process.
class FiasTransport {
  public:
    using Time = std::chrono::steady_clock::time_point;

    using Times = FiasTransportTimes;
    // Bytes waiting to go out beyond this: the PMS does not read, the
    // connection is taken as lost.
    static constexpr std::size_t MaxUnsent = 1024 * 1024;
    // A dead path is found within about Idle + Probes × Interval of
    // silence, or UserTimeout after data that was not acknowledged.
    static constexpr TcpKeepalive Keepalive{std::chrono::seconds(5), std::chrono::seconds(2), 3,
                                            std::chrono::seconds(10)};
    // Listening under TLS: handshakes under way at once; a newer one
    // closes the oldest.
    static constexpr std::size_t MostHandshakes = 8;

    // The first attempt is made at the first Process; each waits at most
    // ConnectWithin, or until `cancelFd` (when not -1) is readable.
    static FiasTransport Connecting(FiasAddress pms, Times times = {}, int cancelFd = -1,
                                    FiasTransportTls tls = {});
    // Listens on every IPv4 address at `port` (0: any free port) for the
    // peers `allowed` lets in. Throws FiasLinkError when it cannot.
    static FiasTransport Listening(std::uint16_t port, ClientFilter allowed = {},
                                   FiasTransportTls tls = {}, Times times = {});

    FiasTransport(FiasTransport&&) noexcept;
    FiasTransport& operator=(FiasTransport&&) = delete;
    ~FiasTransport();

    std::vector<pollfd> PollFds() const;
    // When Process next has something to do without a descriptor being
    // ready: a connection attempt, or a connection found lost while sending.
    std::optional<Time> NextDeadline() const;
    // `polled`: what PollFds gave, with the poll's answers.
    std::vector<FiasTransportEvent> Process(const std::vector<pollfd>& polled, Time now);

    // Queued for the connection; dropped when it is gone. Past MaxUnsent
    // the connection is lost, which the next Process tells.
    void Send(std::uint64_t connection, std::string_view bytes);
    // Closes the connection (after one last try to send what waits); a
    // connecting transport says when it tries again.
    std::vector<FiasTransportEvent> Close(std::uint64_t connection, Time now);
    // The candidate takes the link; the connection that held it is closed.
    std::vector<FiasTransportEvent> Promote(std::uint64_t candidate, Time now);
    // The link came alive: the next loss is retried after RetryFirst again.
    void ResetRetry();

    // The connection that holds the link; 0 when none.
    std::uint64_t Holder() const { return main_.Id; }
    bool IsListening() const { return !pms_; }
    // The listening port; 0 when connecting.
    std::uint16_t ListeningPort() const { return listenPort_; }

  private:
    struct Connection {
        Connection();
        Connection(Connection&&) noexcept;
        Connection& operator=(Connection&&) noexcept;
        ~Connection();

        UniqueFd Fd{-1};
        std::uint64_t Id = 0;
        std::string Peer;
        std::string Host; // the peer's address, for a refusal
        std::string Unsent;
        std::optional<std::string> LostBy; // found while sending
        // Under TLS; HandshakeBy is set until its handshake is done.
        std::unique_ptr<TlsSession> Tls;
        std::optional<Time> HandshakeBy;
    };

    FiasTransport() = default;
    Connection* Find(std::uint64_t id);
    void StartAttempt(Time now, std::vector<FiasTransportEvent>& events);
    void Lost(Connection& c, const std::string& why, Time now,
              std::vector<FiasTransportEvent>& events);
    // Sets the next attempt after the current wait, doubles the wait up to
    // RetryMost, and gives the wait it set.
    std::chrono::milliseconds ScheduleRetry(Time now);
    void Accept(Time now, std::vector<FiasTransportEvent>& events);
    // Takes a connection whose TCP (and TLS) is made: the holder's, or the
    // candidate's.
    void Admit(Connection&& c, std::vector<FiasTransportEvent>& events);
    // One step of `c`'s handshake; true once `c` is done with it (made, or
    // refused and closed).
    bool StepHandshake(Connection& c, Time now, std::vector<FiasTransportEvent>& events);
    void Read(Connection& c, Time now, std::vector<FiasTransportEvent>& events);
    // What keeps the bytes from going out; nullopt while all is well.
    static std::optional<std::string> Flush(Connection& c);
    static short Events(const Connection& c);

    std::optional<FiasAddress> pms_; // connecting; else listening
    Times times_;
    int cancelFd_ = -1;
    ClientFilter allowed_;
    UniqueFd listenFd_;
    std::uint16_t listenPort_ = 0;
    FiasTransportTls tls_;
    Connection main_, candidate_;
    std::vector<Connection> handshaking_; // listening under TLS
    std::uint64_t lastId_ = 0;
    Time nextAttempt_{};
    std::chrono::milliseconds retry_{};
};

} // namespace keyvane
