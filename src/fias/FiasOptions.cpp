/*
 * Reads the [FiasOption] section of an ini file into FiasOptions through one table of keys, each
 * with its parser, range, choice list or check and the words shown when a value does not read.
 * Load lets that table read every key and throws on the first problem it reports. It then resolves
 * the three TLS file paths against the ini file's folder, and only then checks the rules that span
 * several keys. The table is built once and Section hands out the same one, so both see the same
 * keys.
 */
#include "fias/FiasOptions.h"

#include "common/AppPaths.h"
#include "common/ClientFilter.h"
#include "common/TcpSocket.h"
#include "common/TextConvert.h"
#include "fias/FiasCodePage.h"
#include "settings/IniFile.h"
#include "settings/SettingsSection.h"

#include <vector>

namespace keyvane {
namespace {

// Only checks that ClientFilter::Parse finds no bad entry; the text as written, not a parsed
// filter, is what gets stored. One bad entry refuses the whole list.
std::optional<std::string> ReadClientList(std::string_view text) {
    std::vector<std::string> invalid;
    ClientFilter::Parse(text, &invalid);
    if (!invalid.empty())
        return std::nullopt;
    return std::string(text);
}

// Builds a FiasCodePage only to see whether the name is accepted: the exception's message is the
// problem, and an empty string means construction succeeded.
std::string CodePageProblem(std::string_view name) {
    try {
        const FiasCodePage codePage{std::string(name)};
    } catch (const FiasCodePageError& e) {
        return e.what();
    }
    return {};
}

using Fias = SettingsSection<FiasOptions>;

// A function-local static, so the table is built on the first call and shared afterwards. The
// ListenPort rule looks at PmsAddress, which makes the two keys exclusive.
const Fias& Declared() {
    static const Fias section(
        "FiasOption", SettingsStyle::Strict,
        {
            Fias::Parsed("PmsAddress", &FiasOptions::PmsAddress, ReadFiasAddress,
                         "an address is host:port, with a port from 1 to 65535"),
            Fias::Number("ListenPort", &FiasOptions::ListenPort, {1, 65535},
                         "a port is a number from 1 to 65535")
                .RefusedWhen([](const FiasOptions& o) { return o.PmsAddress.has_value(); },
                             "PmsAddress is set as well; the link either connects or listens"),
            Fias::Parsed("PmsAllowed", &FiasOptions::PmsAllowed, ReadClientList,
                         "each entry is an IPv4 address or a range such as 192.168.1.0/24, "
                         "entries separated by commas"),
            Fias::Checked("CodePage", &FiasOptions::CodePage, CodePageProblem),
            Fias::Choice("FiasLanguage", &FiasOptions::FiasLanguage,
                         {{"zh", FiasTextLanguage::Chinese}, {"en", FiasTextLanguage::English}},
                         "the language is zh or en"),
            Fias::Parsed("DepartureTime", &FiasOptions::DepartureTime, ReadFiasTimeOfDay,
                         "a time is HH:MM, from 00:00 to 23:59"),
            Fias::Number("AnswerWithinMs", &FiasOptions::AnswerWithinMs, {1, 600000},
                         "a time in milliseconds from 1 to 600000"),
            Fias::Text("DeskName", &FiasOptions::DeskName),
            Fias::Text("DeskAddress", &FiasOptions::DeskAddress),
            Fias::Choice("Tls", &FiasOptions::Tls, {{"0", false}, {"1", true}},
                         "Tls is 1 for TLS on the link or 0 for plain TCP"),
            Fias::Text("CertificateFile", &FiasOptions::CertificateFile),
            Fias::Text("KeyFile", &FiasOptions::KeyFile),
            Fias::Text("PmsCaFile", &FiasOptions::PmsCaFile),
            Fias::Text("PmsName", &FiasOptions::PmsName),
        });
    return section;
}

// What the TLS keys need beside them, and what a link without TLS must
// name instead: `why` for the key that lacks it, empty when all is there.
struct Lacking {
    const char* Key = nullptr;
    std::string Value, Why;
};
// Checks in a fixed order and reports only the first failure; nothing is checked without a link.
// Example: CertificateFile=a.pem with KeyFile empty gives Key CertificateFile and Value a.pem, so
// the key that is set is the one named.
std::optional<Lacking> TlsProblem(const FiasOptions& o) {
    if (!o.LinkWanted())
        return std::nullopt;
    if (o.CertificateFile.empty() != o.KeyFile.empty())
        return Lacking{o.KeyFile.empty() ? "CertificateFile" : "KeyFile",
                       o.KeyFile.empty() ? o.CertificateFile : o.KeyFile,
                       "CertificateFile and KeyFile come together"};
    if (o.Tls) {
        if (o.PmsCaFile.empty())
            return Lacking{"PmsCaFile", "",
                           "with Tls=1 the PMS's certificate is checked against a CA: name its "
                           "PEM file"};
        // Reached only when the pair check passed, so an empty CertificateFile here means KeyFile
        // is empty too; a connecting link may go without both.
        if (o.ListenPort && o.CertificateFile.empty())
            return Lacking{"CertificateFile", "",
                           "with Tls=1 and ListenPort the link needs its certificate and key"};
        return std::nullopt;
    }
    // Plain, the PMS is known by its address alone: it must be named.
    if (o.ListenPort && (!o.PmsAllowed || Trim(*o.PmsAllowed) == "*"))
        return Lacking{"PmsAllowed", o.PmsAllowed.value_or(""),
                       "a plain link (no Tls=1) that listens lets in only the PMS's address: "
                       "name it (10.0.0.5, or a range such as 10.0.0.0/24)"};
    return std::nullopt;
}

} // namespace

// The colon must sit at index 1 or 2 with exactly two characters after it. Example: "7:05" has its
// colon at 1 and size 4, so hour 7 and minute 5 are read; "07:5" leaves one character after the
// colon and "123:45" puts it at 3, so both are refused.
std::optional<FiasTimeOfDay> ReadFiasTimeOfDay(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() - colon != 3)
        return std::nullopt;
    const auto hour = ReadDecimalIn(text.substr(0, colon), 0, 23);
    const auto minute = ReadDecimalIn(text.substr(colon + 1), 0, 59);
    if (!hour || !minute)
        return std::nullopt;
    return FiasTimeOfDay{static_cast<int>(*hour), static_cast<int>(*minute)};
}

FiasOptions FiasOptions::Load(const std::string& iniPath) {
    FiasOptions options;
    // Every key is read first; only the first problem reported is thrown, with its key and value.
    const std::vector<SettingsProblem> problems = Declared().ReadInto(IniFile(iniPath), options);
    if (!problems.empty())
        throw FiasOptionsError(problems.front().Message, problems.front().Key,
                               problems.front().Value);
    // Relative paths are taken beside Option.ini.
    const std::string home = iniPath.substr(0, iniPath.rfind('/') + 1);
    // Done before TlsProblem, so a path named in its message is the resolved one.
    for (std::string* path : {&options.CertificateFile, &options.KeyFile, &options.PmsCaFile})
        *path = PathIn(home, *path);
    if (const auto lacking = TlsProblem(options)) {
        // The same shown form goes into the message and into the error's Value.
        const std::string value = ShowControlBytes(lacking->Value);
        throw FiasOptionsError("The setting " + std::string(lacking->Key) + "=" + value +
                                   " in [FiasOption] of " + iniPath +
                                   " is invalid: " + lacking->Why + ".",
                               lacking->Key, value);
    }
    return options;
}

const SettingsDeclaration& FiasOptions::Section() {
    return Declared();
}

} // namespace keyvane
