#pragma once

#include "common/FdWait.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

struct sockaddr;

namespace keyvane {

// "host:port", an IPv6 host in brackets.
std::string HostPortText(const std::string& host, std::uint16_t port);

// The host of an IPv4 or IPv6 socket address ("10.1.2.3", "::1"; an IPv4
// address mapped into IPv6 as IPv4), without the port; "?" for another kind.
std::string AddressText(const sockaddr* address);
// The host at the other end of the connected socket `fd`; "?" when unknown.
std::string PeerAddressText(int fd);

// A TCP socket listening on every IPv4 address at `port` (0: any free
// port), with SO_REUSEADDR, so that a restart finds its port free at once.
// `socketFlags` are added to socket()'s type (SOCK_CLOEXEC always is). An
// invalid descriptor when it cannot, `error` then holding the failing
// call's errno.
UniqueFd ListenTcp4(std::uint16_t port, int backlog, int socketFlags, int& error);
// The same on `address`, a numeric IPv4 or IPv6 address ("0.0.0.0" and
// "::" being every address; "::" takes IPv4 clients too). EINVAL for an
// address that does not read.
UniqueFd ListenTcp(const std::string& address, std::uint16_t port, int backlog, int socketFlags,
                   int& error);
// The local port of a bound socket.
std::uint16_t LocalPort(int fd);

// Writes all of `bytes` to the socket `fd`, waiting while its buffer is
// full (a non-blocking socket) until `deadline`, without SIGPIPE. 0 once
// all went; else the errno of the failure, ETIMEDOUT when time ran out.
// A readable `cancelFd` throws WaitCancelled.
int SendAll(int fd, std::string_view bytes, const Deadline& deadline, int cancelFd = -1);

// How soon a connection whose path has died is noticed while the peer is
// silent: keepalive probes after Idle without traffic, every Interval, the
// connection lost after Probes unanswered; and sent data unacknowledged for
// UserTimeout ends it too (TCP_USER_TIMEOUT).
struct TcpKeepalive {
    std::chrono::seconds Idle, Interval;
    int Probes;
    std::chrono::milliseconds UserTimeout;
};
// 0, or the errno of the option that could not be set.
int SetTcpKeepalive(int fd, const TcpKeepalive& keepalive);

// A TCP connection to `host`:`port`, each address tried in turn until
// `deadline`. The socket is non-blocking. Throws std::runtime_error saying
// why it failed ("host:port: Connection refused"), or WaitCancelled.
UniqueFd ConnectTcp(const std::string& host, std::uint16_t port, const Deadline& deadline,
                    int cancelFd = -1);

} // namespace keyvane
