#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace keyvane {

class SettingsDeclaration;

// An [HttpOption] value that does not read, or settings that would serve
// the API unguarded. It stops start-up; the message names the setting.
class HttpOptionsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The [HttpOption] section of Option.ini: where the API for kiosks and apps
// listens, its certificate, its tokens and its limits.
struct HttpOptions {
    // Listen's host and port; Port 0: the API is off.
    std::string Host;
    std::uint16_t Port = 0;
    // PEM files; both set: HTTPS only.
    std::string CertificateFile, KeyFile;
    std::string TokensFile;
    // A connection's silence, and a request's headers and body from its
    // request line.
    std::int32_t RequestTimeoutMs = 30000;
    // Connections at once, from everyone and from one address.
    std::int32_t MaxConnections = 16000;
    std::int32_t MaxConnectionsPerClient = 12000;

    bool Wanted() const { return Port != 0; }
    bool Tls() const { return !CertificateFile.empty(); }

    // The body of a request is refused beyond this.
    static constexpr std::size_t MaxBody = 16 * 1024;

    // Reads the section; TokensFile defaults to HttpTokens.ini in
    // `homeDirectory` (with a trailing separator). Throws HttpOptionsError.
    static HttpOptions Load(const std::string& iniPath, const std::string& homeDirectory);
    // The section's keys, as Load reads them.
    static const SettingsDeclaration& Section();
};

// Whether `host` (a Listen host, without brackets) is a loopback address.
bool IsLoopbackHost(const std::string& host);

} // namespace keyvane
