#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keyvane {

// A peer's IP address as a server judges it: an IPv4 address that came
// mapped into IPv6 (a socket listening on "::") is taken as the IPv4 one.
class PeerAddress {
  public:
    // An address that is neither IPv4 nor IPv6 gives one that is neither:
    // not loopback, no IPv4, shown as "?".
    static PeerAddress From(const sockaddr* address, socklen_t length);
    // A numeric IPv4 or IPv6 address; nullopt for anything else.
    static std::optional<PeerAddress> Parse(std::string_view text);

    // 127.0.0.0/8 or ::1: this computer.
    bool IsLoopback() const;
    // Host byte order; nullopt for an IPv6 address.
    std::optional<std::uint32_t> Ipv4() const;
    bool IsIpv6() const { return family_ == AF_INET6; }
    // As inet_ntop writes it ("10.1.2.3", "fd00::5").
    const std::string& Text() const { return text_; }

  private:
    int family_ = AF_UNSPEC;
    std::array<unsigned char, 16> bytes_{};
    std::string text_ = "?";
};

} // namespace keyvane
