/*
 * Wraps the socket calls the program makes: text for addresses, listening sockets, keepalive
 * settings, whole sends and connects bounded by a Deadline. Waits go through AwaitFd on the socket
 * and an optional cancel descriptor, so SendAll expects a non-blocking socket, and ConnectTcp
 * makes its own sockets that way. Failures come back as an errno value or an invalid descriptor,
 * or, in ConnectTcp, as an exception.
 */
#include "common/TcpSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace keyvane {

std::string HostPortText(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string AddressText(const sockaddr* address) {
    // A null address, or a family other than IPv4 and IPv6, keeps this "?".
    char text[INET6_ADDRSTRLEN] = "?";
    if (address && address->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
    } else if (address && address->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6))
            ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
    return text;
}

std::string PeerAddressText(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // A socket that is not connected fails here and gives "?".
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return "?";
    return AddressText(reinterpret_cast<const sockaddr*>(&peer));
}

UniqueFd ListenTcp4(std::uint16_t port, int backlog, int socketFlags, int& error) {
    return ListenTcp("0.0.0.0", port, backlog, socketFlags, error);
}

UniqueFd ListenTcp(const std::string& address, std::uint16_t port, int backlog, int socketFlags,
                   int& error) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // IPv4 is tried first. The zeroed storage leaves the other fields, such as the IPv6 flow and
    // scope, at 0, and length keeps bind to the family's own size.
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
               ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        error = EINVAL;
        return UniqueFd();
    }
    // The family of the parsed address picks the socket's family.
    UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | socketFlags, 0));
    if (!fd.Valid()) {
        error = errno;
        return fd;
    }
    // The results of these options are not checked; only bind and listen set error.
    const int one = 1, zero = 0;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // "::" is every address whatever the system's default for IPv6 sockets.
    if (storage.ss_family == AF_INET6)
        ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(fd.Get(), backlog) != 0) {
        // errno is taken before Reset closes the descriptor, since the close could overwrite it.
        error = errno;
        fd.Reset();
    }
    return fd;
}

int SetTcpKeepalive(int fd, const TcpKeepalive& keepalive) {
    const int on = 1;
    // Idle and Interval go in as whole seconds and UserTimeout as milliseconds, the units these
    // options take.
    const int idle = static_cast<int>(keepalive.Idle.count());
    const int interval = static_cast<int>(keepalive.Interval.count());
    const unsigned userTimeout = static_cast<unsigned>(keepalive.UserTimeout.count());
    // Options are set in turn, and the first failure stops the rest; those set before it stay on
    // the socket.
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive.Probes, sizeof keepalive.Probes) !=
            0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) != 0)
        return errno;
    return 0;
}

std::uint16_t LocalPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    // The port is read from the family's own structure; 0 comes back when getsockname fails.
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

int SendAll(int fd, std::string_view bytes, const Deadline& deadline, int cancelFd) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the failure comes back as EPIPE
        // instead.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // A partial send moves the view on: 10 bytes sent of 25 leaves 15 for the next call.
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // A send of zero bytes while bytes remain is taken as a broken pipe.
        const int error = n < 0 ? errno : EPIPE;
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            return error;
        // A full buffer waits for POLLOUT. A wait that ends without it, once the deadline has
        // passed, gives ETIMEDOUT; a cancel throws through from AwaitFd.
        if (!AwaitFd(fd, POLLOUT, deadline, cancelFd))
            return ETIMEDOUT;
    }
    return 0;
}

UniqueFd ConnectTcp(const std::string& host, std::uint16_t port, const Deadline& deadline,
                    int cancelFd) {
    const std::string address = HostPortText(host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A name that does not resolve throws with the resolver's message before any socket is made.
    if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        rc != 0)
        throw std::runtime_error(host + ": " + ::gai_strerror(rc));
    // Holds the last address's failure, and stays "no address" when nothing was found or every
    // socket() call failed.
    std::string problem = address + ": no address";
    UniqueFd connected;
    try {
        // All addresses share the one deadline, so a slow first address leaves less time for the
        // rest.
        for (addrinfo* a = found; a && !connected.Valid(); a = a->ai_next) {
            UniqueFd attempt(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                      a->ai_protocol));
            if (!attempt.Valid())
                continue;
            int error = 0;
            if (::connect(attempt.Get(), a->ai_addr, a->ai_addrlen) != 0) {
                error = errno;
                // A connect still in progress counts as timed out unless the socket turns
                // writable; SO_ERROR then gives the connect's own result, 0 on success.
                if (error == EINPROGRESS) {
                    error = ETIMEDOUT;
                    if (AwaitFd(attempt.Get(), POLLOUT, deadline, cancelFd)) {
                        socklen_t length = sizeof error;
                        ::getsockopt(attempt.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
                    }
                }
            }
            if (error == 0)
                connected = std::move(attempt);
            else
                problem = address + ": " + std::strerror(error);
        }
    } catch (...) {
        ::freeaddrinfo(found);
        // A WaitCancelled from AwaitFd, or any other exception, still frees the address list
        // before going on.
        throw;
    }
    ::freeaddrinfo(found);
    // When no address connects, the message names the last failure, such as "host:5000: Connection
    // refused".
    if (!connected.Valid())
        throw std::runtime_error(problem);
    return connected;
}

} // namespace keyvane
