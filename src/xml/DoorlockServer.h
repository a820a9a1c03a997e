#pragma once

#include "desk/WayIn.h"
#include "xml/HandlerContext.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace keyvane {

class CardService;
class MessageSink;

// "Could not bind socket. Address and port are already in use.", an invalid
// port setting, or "Terminate Thread Timeout".
class ServerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The port is held by another program: the bind text above, by a type of
// its own, so that a window can say what to do in its own words.
class PortInUseError : public ServerError {
  public:
    using ServerError::ServerError;
};

// How the door-lock port is open, for the window's status bar and the
// status page.
struct XmlPortExposure {
    enum class Clients {
        ThisComputer, // AllowedClients empty: loopback only
        Listed,       // the addresses AllowedClients names
        Everyone,     // AllowedClients=*
    };
    std::string BindAddress; // "0.0.0.0:8886", "[::1]:8886"
    bool Tls = false;        // TlsCertificateFile and TlsKeyFile
    // TlsClientCaFile: every client known by its certificate.
    bool ClientCertificates = false;
    Clients Admits = Clients::ThisComputer;

    // Open to every address, or plain beyond this computer.
    bool Warning() const {
        return Admits == Clients::Everyone || (!Tls && Admits != Clients::ThisComputer);
    }
};

// The door-lock listening server: listens at SysOption.DoorlockPortNo on
// every IPv4 address or the one of ListenAddress, accepts the clients that
// AllowedClients lets in (this computer alone while it is empty; every
// address with "*"), and serves each connection on a thread of its own
// (ConnectionThreads): under TLS (TlsCertificateFile, TlsKeyFile) the
// handshake first, on that thread, with a client certificate of
// TlsClientCaFile when that is set; then one request read up to its zero
// byte, handled, answered, and the connection closed. At most
// MostWaitingPerClient requests of one address wait for the encoder at
// once; another is answered failed at once. A client that has not sent its whole request within
// RequestTimeoutMs is closed; when connections reach the open-file limit
// (less a reserve), or descriptors or threads run out, the connection that
// has waited longest for its request makes room for a new one, and that is
// logged once a burst. Stopping closes the connections whose request has
// not all arrived, answers those still waiting for the encoder as failed, and lets the one in the
// encoder finish, for at most the stop wait. Start and stop on one thread (the main thread);
// connection threads never touch the sink.
class DoorlockServer : public WayIn {
  public:
    // Room for a burst of clients: a handshake dropped from a full backlog
    // costs the client a second.
    static constexpr int ListenBacklog = 128;
    static constexpr std::chrono::milliseconds DefaultStopWait{5000};
    // The least RequestTimeoutMs taken.
    static constexpr std::chrono::milliseconds MinimumRequestTimeout{100};
    // One client cannot keep the others from the encoder for long.
    static constexpr int MostWaitingPerClient = 8;

    // Each request becomes an order of `cards` for this desk's encoder.
    DoorlockServer(const HandlerContext& context, CardService& cards,
                   std::chrono::milliseconds stopWait = DefaultStopWait);
    // Stops a server still running and waits for every connection thread,
    // however long that takes, so that none outlives the device and the store.
    ~DoorlockServer() override;
    DoorlockServer(const DoorlockServer&) = delete;
    DoorlockServer& operator=(const DoorlockServer&) = delete;

    // Listens, then writes the start line to the sink and, with the port, to
    // the log. Throws ServerError when the port setting is not a port (1 to
    // 65535), ListenAddress is no address of this computer, a TLS file does
    // not read, or the port cannot be bound, PortInUseError when another
    // socket holds it; the log says so and the sink gets no start line then.
    void StartServer(MessageSink& sink);
    // Stops accepting, closes the connections that have not sent a whole
    // request yet, closes the gate (requests waiting for the encoder are
    // answered as failed without it), and waits for the one in the encoder
    // to be served and answered; writes the stop line. Throws ServerError("Terminate Thread
    // Timeout") when connections are still being served after the stop wait; the stop line is then
    // not written.
    void StopServer(MessageSink& sink);
    // StopServer in two halves, so that a caller stopping more than the
    // server closes every gate first and then waits once: BeginStop
    // returns at once; FinishStop waits until `deadline`.
    void BeginStop();
    void FinishStopOrThrow(MessageSink& sink, std::chrono::steady_clock::time_point deadline);
    // After a stop that timed out: whether the connections still being
    // served have finished within `wait`.
    bool WaitForConnections(std::chrono::milliseconds wait);

    // As a way in: StartServer, BeginStop and a FinishStop that says false
    // rather than throwing.
    std::string Name() const override { return "xml"; }
    void Start(MessageSink& sink) override { StartServer(sink); }
    void BeginStop(std::chrono::steady_clock::time_point) override { BeginStop(); }
    bool FinishStop(MessageSink& sink, std::chrono::steady_clock::time_point deadline) override;
    bool WaitForRequests(std::chrono::milliseconds wait) override {
        return WaitForConnections(wait);
    }
    WayState State() const override;

    bool Active() const;
    // The port listened on; 0 while not listening.
    std::uint16_t Port() const;
    // How the port is open; while listening.
    XmlPortExposure Exposure() const;
    // Connections whose thread has not finished with them yet.
    std::size_t ConnectionCount() const;
    // Connection threads that exist: serving, waiting for the next
    // connection, or ended and not yet joined.
    std::size_t ThreadCount() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace keyvane
