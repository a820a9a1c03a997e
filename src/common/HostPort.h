#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keyvane {

// host:port; an IPv6 host is written in brackets ("[::1]:5010").
struct HostPort {
    std::string Host;
    std::uint16_t Port = 0;
    std::string Text() const;
    bool operator==(const HostPort&) const = default;
};

// "host:port" with a port from 1 to 65535; an IPv6 host in brackets.
std::optional<HostPort> ReadHostPort(std::string_view text);

} // namespace keyvane
