#include "http/HttpOptions.h"

#include "common/TextConvert.h"
#include "common/HostPort.h"
#include "settings/IniFile.h"

#include <arpa/inet.h>

#include <charconv>

namespace keyvane {
namespace {

constexpr const char* Section = "HttpOption";

class Reader {
  public:
    explicit Reader(const std::string& path) : path_(path), ini_(path) {}

    std::string Get(const char* key) {
        return std::string(Trim(ini_.ReadString(Section, key, "", IniFile::WholeValue)));
    }

    std::int32_t Number(const char* key, std::int32_t def, std::int32_t low, std::int32_t high) {
        const std::string text = Get(key);
        if (text.empty())
            return def;
        std::int32_t n = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || end != text.data() + text.size() || n < low || n > high)
            Refuse(key, text,
                   "not a number from " + std::to_string(low) + " to " + std::to_string(high));
        return n;
    }

    [[noreturn]] void Refuse(const char* key, const std::string& value, const std::string& why) {
        throw HttpOptionsError("The setting " + std::string(key) + "=" + ShowControlBytes(value) +
                               " in [" + Section + "] of " + path_ + " is invalid: " + why + ".");
    }

  private:
    std::string path_;
    IniFile ini_;
};

} // namespace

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
    Reader ini(iniPath);
    HttpOptions options;
    options.TokensFile = homeDirectory + "HttpTokens.ini";
    if (const std::string v = ini.Get("TokensFile"); !v.empty())
        options.TokensFile = v;
    options.RequestTimeoutMs = ini.Number("RequestTimeoutMs", 30000, 100, 3600000);
    options.MaxConnections = ini.Number("MaxConnections", 16000, 1, 1000000);
    options.MaxConnectionsPerClient =
        ini.Number("MaxConnectionsPerClient", 12000, 1, options.MaxConnections);
    options.CertificateFile = ini.Get("CertificateFile");
    options.KeyFile = ini.Get("KeyFile");
    if (options.CertificateFile.empty() != options.KeyFile.empty()) {
        const char* set = options.KeyFile.empty() ? "CertificateFile" : "KeyFile";
        ini.Refuse(set, ini.Get(set),
                   std::string("it needs ") +
                       (options.KeyFile.empty() ? "KeyFile" : "CertificateFile") + " beside it");
    }
    const std::string listen = ini.Get("Listen");
    if (listen.empty())
        return options;
    const auto address = ReadHostPort(listen);
    if (!address)
        ini.Refuse("Listen", listen, "not host:port");
    options.Host = address->Host;
    options.Port = address->Port;
    if (!options.Tls() && !IsLoopbackHost(options.Host))
        ini.Refuse("Listen", listen,
                   "without CertificateFile and KeyFile the API serves only on a loopback "
                   "address");
    return options;
}

} // namespace keyvane
