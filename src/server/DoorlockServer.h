#pragma once

#include "server/HandlerContext.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace keyvane {

class MessageSink;

// "Could not bind socket. Address and port are already in use." or
// "Terminate Thread Timeout".
class ServerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The door-lock listening server: one listening socket on all IPv4 addresses
// at SysOption.DoorlockPortNo, one accepting thread, one small thread per
// accepted connection serving exactly one request. Start and stop on one
// thread (the main thread); connection threads never touch the sink.
class DoorlockServer {
  public:
    static constexpr int ListenBacklog = 15;
    static constexpr std::chrono::milliseconds DefaultStopWait{5000};
    // An idle connection only sits in a read; the request's work needs little stack.
    static constexpr std::size_t ConnectionStackSize = 512 * 1024;

    explicit DoorlockServer(const HandlerContext& context,
                            std::chrono::milliseconds stopWait = DefaultStopWait);
    // Stops a server still running and waits for every connection thread,
    // however long that takes, so that none outlives the device and the store.
    ~DoorlockServer();
    DoorlockServer(const DoorlockServer&) = delete;
    DoorlockServer& operator=(const DoorlockServer&) = delete;

    // Writes the start line, then listens. Throws ServerError when the port
    // cannot be bound (the start line is already written then).
    // DoorlockPortNo 0 takes a free port; Port() tells which.
    void StartServer(MessageSink& sink);
    // Stops accepting, shuts every open connection down and waits for their
    // threads; writes the stop line. Throws ServerError("Terminate Thread
    // Timeout") when threads are still running after the stop wait; the
    // stop line is then not written.
    void StopServer(MessageSink& sink);

    bool Active() const;
    // The port listened on; 0 while not listening.
    std::uint16_t Port() const;
    // Connections whose thread has not finished yet.
    std::size_t ConnectionCount() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace keyvane
