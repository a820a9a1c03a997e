#pragma once

#include "common/HostPort.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace keyvane {

class SettingsDeclaration;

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

using FiasAddress = HostPort;
inline std::optional<FiasAddress> ReadFiasAddress(std::string_view text) {
    return ReadHostPort(text);
}

enum class FiasTextLanguage { Chinese, English };

struct FiasTimeOfDay {
    int Hour = 12, Minute = 0;
    bool operator==(const FiasTimeOfDay&) const = default;
};
// "HH:MM" (an hour of one digit is taken too), 00:00 to 23:59.
std::optional<FiasTimeOfDay> ReadFiasTimeOfDay(std::string_view text);

// The [FiasOption] section of Option.ini.
struct FiasOptions {
    std::optional<FiasAddress> PmsAddress;   // connect to the PMS
    std::optional<std::uint16_t> ListenPort; // or let the PMS connect
    // Listening: the peers let in, as AllowedClients writes them; unset,
    // AllowedClients of [SysOption] decides.
    std::optional<std::string> PmsAllowed;
    std::string CodePage = "UTF-8";
    FiasTextLanguage FiasLanguage = FiasTextLanguage::Chinese;
    FiasTimeOfDay DepartureTime;
    std::int32_t AnswerWithinMs = 9000;
    // This desk in the desks' registry, as written; empty: this host's name,
    // and this host's name with DoorlockPortNo. The address is read where
    // the registry needs it.
    std::string DeskName;
    std::string DeskAddress;
    // Tls=1: the link speaks TLS. CertificateFile and KeyFile are this
    // side's (needed to listen); the PMS's certificate must chain to
    // PmsCaFile and, connecting, carry PmsName (default: PmsAddress's
    // host). Paths as read, relative ones taken beside Option.ini. Without
    // TLS the PMS is known by its address alone: listening needs PmsAllowed.
    bool Tls = false;
    std::string CertificateFile, KeyFile, PmsCaFile, PmsName;

    // Neither PmsAddress nor ListenPort: there is no link.
    bool LinkWanted() const { return PmsAddress || ListenPort; }

    // Reads the section; an absent or empty key keeps its default. Throws
    // FiasOptionsError for the first value that does not read, a code page
    // that cannot serve the link among them.
    static FiasOptions Load(const std::string& iniPath);
    // The section's keys, as Load reads them.
    static const SettingsDeclaration& Section();
};

} // namespace keyvane
