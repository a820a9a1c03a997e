#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace keyvane {

// A [FiasOption] value that does not read. It stops start-up; the message
// names the setting and the file, and Key and Value let a window say so in
// its own words.
class FiasOptionsError : public std::runtime_error {
  public:
    FiasOptionsError(const std::string& message, std::string key = {}, std::string value = {})
        : std::runtime_error(message), Key(std::move(key)), Value(std::move(value)) {}
    std::string Key;
    std::string Value; // as written, control bytes shown
};

// host:port; an IPv6 host is written in brackets ("[::1]:5010").
struct FiasAddress {
    std::string Host;
    std::uint16_t Port = 0;
    std::string Text() const;
    bool operator==(const FiasAddress&) const = default;
};
std::optional<FiasAddress> ReadFiasAddress(std::string_view text);

enum class FiasTextLanguage { Chinese, English };

struct FiasTimeOfDay {
    int Hour = 12, Minute = 0;
    bool operator==(const FiasTimeOfDay&) const = default;
};
// "HH:MM" (an hour of one digit is taken too), 00:00 to 23:59.
std::optional<FiasTimeOfDay> ReadFiasTimeOfDay(std::string_view text);

// The encoder a KC value names: this desk's, another desk's, or none.
struct FiasEncoder {
    enum class Where { Local, Remote, Unknown };
    Where At = Where::Unknown;
    std::int32_t Id = 0;
    FiasAddress Desk; // Remote: that desk's keyvaned
};

// The [FiasOption] section of Option.ini.
struct FiasOptions {
    std::optional<FiasAddress> PmsAddress;   // connect to the PMS
    std::optional<std::uint16_t> ListenPort; // or let the PMS connect
    // Listening: the peers let in, as AllowedClients writes them; unset,
    // AllowedClients of [SysOption] decides.
    std::optional<std::string> PmsAllowed;
    std::int32_t EncoderId = 1;
    std::map<std::int32_t, FiasAddress> RemoteEncoders;
    std::string CodePage = "UTF-8";
    FiasTextLanguage FiasLanguage = FiasTextLanguage::Chinese;
    FiasTimeOfDay DepartureTime;
    std::int32_t AnswerWithinMs = 9000;
    // Tls=1: the link speaks TLS. CertificateFile and KeyFile are this
    // side's (needed to listen); the PMS's certificate must chain to
    // PmsCaFile and, connecting, carry PmsName (default: PmsAddress's
    // host). Paths as read, relative ones taken beside Option.ini. Without
    // TLS the PMS is known by its address alone: listening needs PmsAllowed.
    bool Tls = false;
    std::string CertificateFile, KeyFile, PmsCaFile, PmsName;

    // Neither PmsAddress nor ListenPort: there is no link.
    bool LinkWanted() const { return PmsAddress || ListenPort; }
    // KC is a decimal number ("2" and "02" name the same encoder).
    FiasEncoder Encoder(std::string_view kc) const;

    // Reads the section; an absent or empty key keeps its default. Throws
    // FiasOptionsError for the first value that does not read, a code page
    // that cannot serve the link among them.
    static FiasOptions Load(const std::string& iniPath);
};

} // namespace keyvane
