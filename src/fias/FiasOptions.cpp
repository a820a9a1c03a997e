#include "fias/FiasOptions.h"

#include "common/AppPaths.h"
#include "common/ClientFilter.h"
#include "common/TcpSocket.h"
#include "common/TextConvert.h"
#include "fias/FiasCodePage.h"
#include "settings/IniFile.h"

#include <strings.h>

#include <vector>

namespace keyvane {
namespace {

constexpr const char* Section = "FiasOption";

// Decimal digits only, within [low, high].
std::optional<std::int64_t> ReadNumber(std::string_view text, std::int64_t low, std::int64_t high) {
    const auto value = ReadDecimal(text);
    if (!value || *value < static_cast<std::uint64_t>(low) ||
        *value > static_cast<std::uint64_t>(high))
        return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

bool HasBlankOrControl(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return true;
    return false;
}

std::optional<std::uint16_t> ReadPort(std::string_view text) {
    if (auto n = ReadNumber(text, 1, 65535))
        return static_cast<std::uint16_t>(*n);
    return std::nullopt;
}

class Reader {
  public:
    explicit Reader(const std::string& path) : path_(path), ini_(path) {}

    // The trimmed value; empty when absent.
    std::string Get(const char* key) {
        return std::string(Trim(ini_.ReadString(Section, key, "", IniFile::WholeValue)));
    }

    [[noreturn]] void Refuse(const char* key, const std::string& value, const std::string& why) {
        throw FiasOptionsError("The setting " + std::string(key) + "=" + ShowControlBytes(value) +
                                   " in [" + Section + "] of " + path_ + " is invalid: " + why +
                                   ".",
                               key, ShowControlBytes(value));
    }

  private:
    std::string path_;
    IniFile ini_;
};

// The TLS keys, and what a link without TLS must name instead.
void ReadTls(Reader& ini, const std::string& iniPath, FiasOptions& options) {
    const std::string home = iniPath.substr(0, iniPath.rfind('/') + 1);
    if (const std::string v = ini.Get("Tls"); !v.empty()) {
        if (v != "0" && v != "1")
            ini.Refuse("Tls", v, "Tls is 1 for TLS on the link or 0 for plain TCP");
        options.Tls = v == "1";
    }
    options.CertificateFile = PathIn(home, ini.Get("CertificateFile"));
    options.KeyFile = PathIn(home, ini.Get("KeyFile"));
    options.PmsCaFile = PathIn(home, ini.Get("PmsCaFile"));
    options.PmsName = ini.Get("PmsName");
    if (!options.LinkWanted())
        return;
    if (options.CertificateFile.empty() != options.KeyFile.empty())
        ini.Refuse(options.KeyFile.empty() ? "CertificateFile" : "KeyFile",
                   options.KeyFile.empty() ? options.CertificateFile : options.KeyFile,
                   "CertificateFile and KeyFile come together");
    if (options.Tls) {
        if (options.PmsCaFile.empty())
            ini.Refuse("PmsCaFile", "",
                       "with Tls=1 the PMS's certificate is checked against a CA: name its PEM "
                       "file");
        if (options.ListenPort && options.CertificateFile.empty())
            ini.Refuse("CertificateFile", "",
                       "with Tls=1 and ListenPort the link needs its certificate and key");
        return;
    }
    // Plain, the PMS is known by its address alone: it must be named.
    if (options.ListenPort && (!options.PmsAllowed || Trim(*options.PmsAllowed) == "*"))
        ini.Refuse("PmsAllowed", options.PmsAllowed.value_or(""),
                   "a plain link (no Tls=1) that listens lets in only the PMS's address: name it "
                   "(10.0.0.5, or a range such as 10.0.0.0/24)");
}

} // namespace

std::string FiasAddress::Text() const {
    return HostPortText(Host, Port);
}

std::optional<FiasAddress> ReadFiasAddress(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos)
        return std::nullopt; // an IPv6 host without its brackets
    const auto port = ReadPort(text.substr(colon + 1));
    if (host.empty() || HasBlankOrControl(host) || !port)
        return std::nullopt;
    return FiasAddress{std::string(host), *port};
}

std::optional<FiasTimeOfDay> ReadFiasTimeOfDay(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() - colon != 3)
        return std::nullopt;
    const auto hour = ReadNumber(text.substr(0, colon), 0, 23);
    const auto minute = ReadNumber(text.substr(colon + 1), 0, 59);
    if (!hour || !minute)
        return std::nullopt;
    return FiasTimeOfDay{static_cast<int>(*hour), static_cast<int>(*minute)};
}

FiasEncoder FiasOptions::Encoder(std::string_view kc) const {
    FiasEncoder encoder;
    const auto id = ReadNumber(kc, 0, INT32_MAX);
    if (!id)
        return encoder;
    encoder.Id = static_cast<std::int32_t>(*id);
    if (encoder.Id == EncoderId) {
        encoder.At = FiasEncoder::Where::Local;
    } else if (auto it = RemoteEncoders.find(encoder.Id); it != RemoteEncoders.end()) {
        encoder.At = FiasEncoder::Where::Remote;
        encoder.Desk = it->second;
    }
    return encoder;
}

FiasOptions FiasOptions::Load(const std::string& iniPath) {
    Reader ini(iniPath);
    FiasOptions options;

    if (const std::string v = ini.Get("PmsAddress"); !v.empty()) {
        options.PmsAddress = ReadFiasAddress(v);
        if (!options.PmsAddress)
            ini.Refuse("PmsAddress", v, "an address is host:port, with a port from 1 to 65535");
    }
    if (const std::string v = ini.Get("ListenPort"); !v.empty()) {
        options.ListenPort = ReadPort(v);
        if (!options.ListenPort)
            ini.Refuse("ListenPort", v, "a port is a number from 1 to 65535");
        if (options.PmsAddress)
            ini.Refuse("ListenPort", v,
                       "PmsAddress is set as well; the link either connects or listens");
    }
    if (const std::string v = ini.Get("PmsAllowed"); !v.empty()) {
        std::vector<std::string> invalid;
        ClientFilter::Parse(v, &invalid);
        if (!invalid.empty())
            ini.Refuse("PmsAllowed", v,
                       "each entry is an IPv4 address or a range such as 192.168.1.0/24, "
                       "entries separated by commas");
        options.PmsAllowed = v;
    }
    if (const std::string v = ini.Get("EncoderId"); !v.empty()) {
        const auto id = ReadNumber(v, 0, INT32_MAX);
        if (!id)
            ini.Refuse("EncoderId", v, "an encoder is a number from 0 to 2147483647");
        options.EncoderId = static_cast<std::int32_t>(*id);
    }
    if (const std::string v = ini.Get("RemoteEncoders"); !v.empty()) {
        std::string_view rest = v;
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view entry = Trim(rest.substr(0, comma));
            const std::size_t eq = entry.find('=');
            const auto id = ReadNumber(Trim(entry.substr(0, eq)), 0, INT32_MAX);
            const auto desk = eq == std::string_view::npos
                                  ? std::nullopt
                                  : ReadFiasAddress(Trim(entry.substr(eq + 1)));
            if (!id || !desk)
                ini.Refuse("RemoteEncoders", v,
                           "each entry is encoder=host:port, entries separated by commas");
            if (*id == options.EncoderId)
                ini.Refuse("RemoteEncoders", v,
                           "encoder " + std::to_string(*id) + " is this desk's EncoderId");
            if (!options.RemoteEncoders.emplace(static_cast<std::int32_t>(*id), *desk).second)
                ini.Refuse("RemoteEncoders", v,
                           "encoder " + std::to_string(*id) + " is named twice");
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (const std::string v = ini.Get("CodePage"); !v.empty()) {
        try {
            const FiasCodePage codePage(v);
        } catch (const FiasCodePageError& e) {
            ini.Refuse("CodePage", v, e.what());
        }
        options.CodePage = v;
    }
    if (const std::string v = ini.Get("FiasLanguage"); !v.empty()) {
        if (strcasecmp(v.c_str(), "zh") == 0)
            options.FiasLanguage = FiasTextLanguage::Chinese;
        else if (strcasecmp(v.c_str(), "en") == 0)
            options.FiasLanguage = FiasTextLanguage::English;
        else
            ini.Refuse("FiasLanguage", v, "the language is zh or en");
    }
    if (const std::string v = ini.Get("DepartureTime"); !v.empty()) {
        const auto time = ReadFiasTimeOfDay(v);
        if (!time)
            ini.Refuse("DepartureTime", v, "a time is HH:MM, from 00:00 to 23:59");
        options.DepartureTime = *time;
    }
    if (const std::string v = ini.Get("AnswerWithinMs"); !v.empty()) {
        const auto ms = ReadNumber(v, 1, 600000);
        if (!ms)
            ini.Refuse("AnswerWithinMs", v, "a time in milliseconds from 1 to 600000");
        options.AnswerWithinMs = static_cast<std::int32_t>(*ms);
    }
    ReadTls(ini, iniPath, options);
    return options;
}

} // namespace keyvane
