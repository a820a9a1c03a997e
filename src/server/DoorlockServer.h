#pragma once

#include "server/HandlerContext.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace keyvane {

class MessageSink;

// "Could not bind socket. Address and port are already in use.", an invalid
// port setting, or "Terminate Thread Timeout".
class ServerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The door-lock listening server: one listening socket on all IPv4 addresses
// at SysOption.DoorlockPortNo, one accepting thread, and one thread per
// accepted connection serving exactly one request with blocking reads and one
// write. A thread that has served its connection waits a while for the next
// one before it ends, so most connections start without a new thread. Start
// and stop on one thread (the main thread); connection threads never touch
// the sink.
class DoorlockServer {
  public:
    static constexpr int ListenBacklog = 15;
    static constexpr std::chrono::milliseconds DefaultStopWait{5000};
    // An idle connection only sits in a read; the request's work needs little stack.
    static constexpr std::size_t ConnectionStackSize = 512 * 1024;
    // Threads kept waiting for the next connection, and for how long.
    static constexpr std::size_t MaxWaitingThreads = 32;
    static constexpr std::chrono::seconds ThreadWaitTime{30};

    explicit DoorlockServer(const HandlerContext& context,
                            std::chrono::milliseconds stopWait = DefaultStopWait);
    // Stops a server still running and waits for every connection thread,
    // however long that takes, so that none outlives the device and the store.
    ~DoorlockServer();
    DoorlockServer(const DoorlockServer&) = delete;
    DoorlockServer& operator=(const DoorlockServer&) = delete;

    // Writes the start line, then listens. Throws ServerError when the port
    // setting is not a port (1 to 65535) or the port cannot be bound (the
    // start line is already written then).
    void StartServer(MessageSink& sink);
    // Stops accepting, closes the connections that have not sent a whole
    // request yet, and waits for the others to be served and answered; writes
    // the stop line. Throws ServerError("Terminate Thread Timeout") when
    // connections are still being served after the stop wait; the stop line
    // is then not written.
    void StopServer(MessageSink& sink);
    // After a stop that timed out: whether the connections still being
    // served have finished within `wait`.
    bool WaitForConnections(std::chrono::milliseconds wait);

    bool Active() const;
    // The port listened on; 0 while not listening.
    std::uint16_t Port() const;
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
