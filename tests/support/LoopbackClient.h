#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace keyvane::test {

// What came back on one connection.
struct WireResult {
    std::string Received; // every byte the server sent
    bool Closed = false;  // the server closed (orderly or by reset) in time
};

// A PMS on 127.0.0.1 (or another loopback address, `from`), its connection
// held by the test. A refused connection
// shows in Connected(); anything else done on it then throws, so that a
// server that is not there never passes for one that closed.
class LoopbackClient {
  public:
    explicit LoopbackClient(std::uint16_t port, const std::string& from = "127.0.0.1");
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool Connected() const { return connected_; }
    // Stops quietly when the server closes before taking everything: what
    // it answered is read next.
    void Send(std::string_view bytes);
    void ShutdownWrite();
    // Closes with a reset instead of an orderly end.
    void Abort();
    // True when the server has neither sent anything nor closed.
    bool QuietAndOpen();
    // Bounded, so that a server that never answers fails the test instead
    // of hanging it.
    WireResult ReadToClose(std::chrono::milliseconds limit = std::chrono::seconds(30));

  private:
    void MustBeConnected() const;

    int fd_ = -1;
    bool connected_ = false;
    std::string error_;
};

// Connects to 127.0.0.1:`port` from `from`, sends `request` as it is and
// reads until the server closes or `limit`. Throws when nothing accepts the
// connection.
WireResult Exchange(std::uint16_t port, const std::string& request,
                    std::chrono::milliseconds limit = std::chrono::seconds(30),
                    const std::string& from = "127.0.0.1");

// The reply to `request` sent with its zero byte, up to the reply's zero
// byte; "" when nothing accepts the connection.
std::string ReplyTo(std::uint16_t port, const std::string& request);

} // namespace keyvane::test
