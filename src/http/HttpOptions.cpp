/*
 * Declares the keys of [HttpOption] with their ranges and cross-checks, loads them into
 * HttpOptions, and tells whether a Listen host is loopback. Declared builds the section once, as a
 * function-local static, and both Load and Section share it. Load sets the TokensFile default
 * beside the home first, so that a TokensFile key can override it. The first problem found is
 * thrown as an HttpOptionsError.
 */
#include "http/HttpOptions.h"

#include "common/HostPort.h"
#include "common/TextConvert.h"
#include "settings/IniFile.h"
#include "settings/SettingsSection.h"

#include <arpa/inet.h>

namespace keyvane {
namespace {

using Http = SettingsSection<HttpOptions>;

const Http& Declared() {
    static const Http section(
        "HttpOption", SettingsStyle::Strict,
        {
            // Its default, beside the home, is set before the reading.
            Http::Text("TokensFile", &HttpOptions::TokensFile),
            Http::Number("RequestTimeoutMs", &HttpOptions::RequestTimeoutMs, {100, 3600000},
                         "not a number from 100 to 3600000"),
            Http::Number("MaxConnections", &HttpOptions::MaxConnections, {1, 1000000},
                         "not a number from 1 to 1000000"),
            // No more than MaxConnections, read before it.
            Http::Custom("MaxConnectionsPerClient",
                         [](std::string_view text, HttpOptions& o) -> std::string {
                             // The upper bound is whatever MaxConnections holds when this key is
                             // read. With MaxConnections=100, a value of 150 is refused as "not a
                             // number from 1 to 100".
                             const auto n = ReadDecimalIn(text, 1, o.MaxConnections);
                             if (!n)
                                 return "not a number from 1 to " +
                                        std::to_string(o.MaxConnections);
                             o.MaxConnectionsPerClient = static_cast<std::int32_t>(*n);
                             return {};
                         }),
            Http::Text("CertificateFile", &HttpOptions::CertificateFile)
                .RefusedWhen([](const HttpOptions& o) { return o.KeyFile.empty(); },
                             "it needs KeyFile beside it"),
            Http::Text("KeyFile", &HttpOptions::KeyFile)
                .RefusedWhen([](const HttpOptions& o) { return o.CertificateFile.empty(); },
                             "it needs CertificateFile beside it"),
            Http::Custom("Listen",
                         [](std::string_view text, HttpOptions& o) -> std::string {
                             const auto address = ReadHostPort(text);
                             if (!address)
                                 return "not host:port";
                             o.Host = address->Host;
                             o.Port = address->Port;
                             return {};
                         })
                .RefusedWhen(
                    [](const HttpOptions& o) { return !o.Tls() && !IsLoopbackHost(o.Host); },
                    "without CertificateFile and KeyFile the API serves only on a "
                    "loopback address"),
        });
    return section;
}

} // namespace

// Other host names, such as a DNS name, are not resolved. inet_pton fails on them, so they count
// as not loopback.
bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost")
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

HttpOptions HttpOptions::Load(const std::string& iniPath, const std::string& homeDirectory) {
    HttpOptions options;
    options.TokensFile = homeDirectory + "HttpTokens.ini";
    // Only the first problem is reported, even when several keys are bad.
    const std::vector<SettingsProblem> problems = Declared().ReadInto(IniFile(iniPath), options);
    if (!problems.empty())
        throw HttpOptionsError(problems.front().Message);
    return options;
}

const SettingsDeclaration& HttpOptions::Section() {
    return Declared();
}

} // namespace keyvane
