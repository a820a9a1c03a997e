/*
 * Builds a PeerAddress from a socket address or from text, keeping the family, the raw address
 * bytes in network order and their printed form. An IPv4-mapped IPv6 address is stored as IPv4, so
 * loopback checks and Ipv4 treat it like the plain IPv4 address. Parse goes through From, so both
 * paths produce the same form.
 */
#include "common/PeerAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace keyvane {
PeerAddress PeerAddress::From(const sockaddr* address, socklen_t length) {
    PeerAddress peer;
    const void* bytes = nullptr;
    int family = AF_UNSPEC;
    // The length check makes sure the buffer holds a whole structure of that family before it is
    // cast.
    if (address && address->sa_family == AF_INET &&
        length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        family = AF_INET;
        bytes = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    } else if (address && address->sa_family == AF_INET6 &&
               length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        family = IN6_IS_ADDR_V4MAPPED(&v6) ? AF_INET : AF_INET6;
        bytes = family == AF_INET ? static_cast<const void*>(v6.s6_addr + 12) : &v6;
    }
    // An unknown family, a null address or a short length returns a default-made PeerAddress.
    if (!bytes)
        return peer;
    peer.family_ = family;
    std::memcpy(peer.bytes_.data(), bytes, family == AF_INET ? 4 : 16);
    // The "?" stays as the text if inet_ntop fails.
    char text[INET6_ADDRSTRLEN] = "?";
    ::inet_ntop(family, peer.bytes_.data(), text, sizeof text);
    peer.text_ = text;
    return peer;
}

std::optional<PeerAddress> PeerAddress::Parse(std::string_view text) {
    // inet_pton needs a NUL-terminated string, which a string_view does not promise.
    const std::string copy(text);
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, copy.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return From(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    }
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, copy.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return From(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    }
    return std::nullopt;
}

bool PeerAddress::IsLoopback() const {
    if (family_ == AF_INET)
        return bytes_[0] == 127;
    if (family_ == AF_INET6) {
        static const std::array<unsigned char, 16> loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
        // Only ::1 counts; mapped IPv4 loopback addresses were already stored as AF_INET.
        return bytes_ == loopback;
    }
    return false;
}

std::optional<std::uint32_t> PeerAddress::Ipv4() const {
    if (family_ != AF_INET)
        return std::nullopt;
    return (std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) |
           (std::uint32_t{bytes_[2]} << 8) | std::uint32_t{bytes_[3]};
}

} // namespace keyvane
