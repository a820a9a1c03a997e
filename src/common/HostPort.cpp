/*
 * Reads and writes host:port pairs, splitting at the last colon so that a bracketed IPv6 host
 * keeps its own colons.
 */
#include "common/HostPort.h"

#include "common/TcpSocket.h"
#include "common/TextConvert.h"

namespace keyvane {
namespace {

bool HasBlankOrControl(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return true;
    return false;
}

} // namespace

std::string HostPort::Text() const {
    return HostPortText(Host, Port);
}

std::optional<HostPort> ReadHostPort(std::string_view text) {
    // "[::1]:5010" splits at the colon before 5010; the brackets come off below.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos)
        return std::nullopt; // an IPv6 host without its brackets
    const auto port = ReadDecimal(text.substr(colon + 1));
    // Rejects an empty host, any byte up to space and DEL, and port 0 or a port above 65535.
    if (host.empty() || HasBlankOrControl(host) || !port || *port < 1 || *port > 65535)
        return std::nullopt;
    return HostPort{std::string(host), static_cast<std::uint16_t>(*port)};
}

} // namespace keyvane
