#include "support/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace keyvane::test {

LoopbackClient::LoopbackClient(std::uint16_t port, const std::string& from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // A server that stops reading must not hang the test in a send.
    timeval sendLimit{};
    sendLimit.tv_sec = 30;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Binds to `from` with port 0, so the connection comes from that address on any port the
    // kernel picks.
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error("cannot connect from " + from + ": " + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected_) {
        // Saved before the string is built, since building it may change errno.
        const int err = errno;
        error_ = "connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err);
    }
}

LoopbackClient::~LoopbackClient() {
    if (fd_ >= 0)
        ::close(fd_);
}

void LoopbackClient::MustBeConnected() const {
    if (!connected_)
        throw std::runtime_error(error_);
    // fd_ is -1 only after Abort.
    if (fd_ < 0)
        throw std::logic_error("the connection was aborted");
}

void LoopbackClient::Send(std::string_view bytes) {
    MustBeConnected();
    // Loops over partial sends and retries EINTR. An error or a zero-byte send ends quietly.
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void LoopbackClient::ShutdownWrite() {
    MustBeConnected();
    ::shutdown(fd_, SHUT_WR);
}

void LoopbackClient::Abort() {
    MustBeConnected();
    // A zero linger makes close send a reset rather than a FIN.
    const linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd_);
    fd_ = -1;
}

bool LoopbackClient::QuietAndOpen() {
    MustBeConnected();
    pollfd p{fd_, POLLIN, 0};
    // With a zero timeout, 0 means nothing is readable. A close by the server makes the socket
    // readable, so that gives false.
    return ::poll(&p, 1, 0) == 0;
}

WireResult LoopbackClient::ReadToClose(std::chrono::milliseconds limit) {
    MustBeConnected();
    using Clock = std::chrono::steady_clock;
    WireResult result;
    const auto deadline = Clock::now() + limit;
    char chunk[4096];
    for (;;) {
        // The remaining time is recomputed on each pass. On the deadline, what was read so far
        // returns with Closed false.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return result;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return result;
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Closed on an orderly end (n == 0) or a reset. Other errors leave it false.
            result.Closed = n == 0 || errno == ECONNRESET || errno == EPIPE;
            return result;
        }
        result.Received.append(chunk, static_cast<std::size_t>(n));
    }
}

WireResult Exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit,
                    const std::string& from) {
    // A refused connection does not throw here. Send's MustBeConnected throws instead.
    LoopbackClient client(port, from);
    client.Send(request);
    return client.ReadToClose(limit);
}

std::string ReplyTo(std::uint16_t port, const std::string& request) {
    LoopbackClient client(port);
    // Unlike Exchange, a refused connection gives "" rather than a throw.
    if (!client.Connected())
        return {};
    client.Send(request + '\0');
    const std::string received = client.ReadToClose().Received;
    // Without a zero byte, find gives npos and everything received is returned.
    return received.substr(0, received.find('\0'));
}

} // namespace keyvane::test
