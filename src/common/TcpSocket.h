#pragma once

#include "common/FdWait.h"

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
// The local port of a bound socket.
std::uint16_t LocalPort(int fd);

// Writes all of `bytes` to the socket `fd`, waiting while its buffer is
// full (a non-blocking socket) until `deadline`, without SIGPIPE. 0 once
// all went; else the errno of the failure, ETIMEDOUT when time ran out.
// A readable `cancelFd` throws WaitCancelled.
int SendAll(int fd, std::string_view bytes, const Deadline& deadline, int cancelFd = -1);

// A TCP connection to `host`:`port`, each address tried in turn until
// `deadline`. The socket is non-blocking. Throws std::runtime_error saying
// why it failed ("host:port: Connection refused"), or WaitCancelled.
UniqueFd ConnectTcp(const std::string& host, std::uint16_t port, const Deadline& deadline,
                    int cancelFd = -1);

} // namespace keyvane
