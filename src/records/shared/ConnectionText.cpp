#include "records/shared/ConnectionText.h"

#include "common/PeerAddress.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace keyvane {
namespace {

bool StartsWithUri(std::string_view text) {
    return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

// Whether libpq reads the text; a bare word is a database name.
bool Parses(std::string_view text) {
    if (!StartsWithUri(text) && text.find('=') == std::string_view::npos)
        return true;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(std::string(text).c_str(), &error);
    if (error)
        PQfreemem(error);
    if (!options)
        return false;
    PQconninfoFree(options);
    return true;
}

// key=value pairs as libpq reads them: values bare or in single quotes, a
// backslash taking the next character as it is. With `everyValue` (a text
// that libpq does not read, whose keys may be misspelt) no value is shown.
std::string MaskKeywords(std::string_view text, bool everyValue) {
    std::string out;
    std::size_t pos = 0;
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (pos < text.size()) {
        const std::size_t blanks = pos;
        while (pos < text.size() && isBlank(text[pos]))
            ++pos;
        out.append(text.substr(blanks, pos - blanks));
        if (pos == text.size())
            break;
        const std::size_t keyStart = pos;
        while (pos < text.size() && text[pos] != '=' && !isBlank(text[pos]))
            ++pos;
        const std::string_view key = text.substr(keyStart, pos - keyStart);
        std::size_t eq = pos;
        while (eq < text.size() && isBlank(text[eq]))
            ++eq;
        if (eq == text.size() || text[eq] != '=') {
            // Not a pair: nothing after this point is shown.
            out.append(everyValue ? "***" : key);
            if (pos < text.size())
                out += " ***";
            break;
        }
        ++eq;
        while (eq < text.size() && isBlank(text[eq]))
            ++eq;
        const std::size_t valueStart = eq;
        std::string value;
        bool closed = true;
        if (eq < text.size() && text[eq] == '\'') {
            closed = false;
            for (++eq; eq < text.size(); ++eq) {
                if (text[eq] == '\\' && eq + 1 < text.size()) {
                    value += text[++eq];
                } else if (text[eq] == '\'') {
                    ++eq;
                    closed = true;
                    break;
                } else {
                    value += text[eq];
                }
            }
        } else {
            for (; eq < text.size() && !isBlank(text[eq]); ++eq) {
                if (text[eq] == '\\' && eq + 1 < text.size())
                    ++eq;
                value += text[eq];
            }
        }
        out.append(text.substr(keyStart, valueStart - keyStart));
        if (everyValue || key == "password" || !closed) {
            out += "***";
        } else if (key == "dbname" &&
                   (StartsWithUri(value) || value.find('=') != std::string::npos)) {
            // A database name may itself be a whole connection text.
            std::string inner = MaskConnectionText(value);
            out += '\'';
            for (char c : inner) {
                if (c == '\'' || c == '\\')
                    out += '\\';
                out += c;
            }
            out += '\'';
        } else {
            out.append(text.substr(valueStart, eq - valueStart));
        }
        pos = eq;
    }
    return out;
}

// postgresql://user:password@host/db?password=...
std::string MaskUri(std::string_view text) {
    std::string out(text);
    const std::size_t authority = out.find("://") + 3;
    // A password may hold a '/' or an '@' that was not encoded: the user part
    // ends at the last '@' before the parameters.
    std::size_t userEnd = out.find('?', authority);
    if (userEnd == std::string::npos)
        userEnd = out.size();
    const std::size_t at = out.rfind('@', userEnd - 1);
    if (at != std::string::npos && at >= authority) {
        const std::size_t colon = out.find(':', authority);
        if (colon < at)
            out.replace(colon + 1, at - colon - 1, "***");
    }
    const std::size_t query = out.find('?', authority);
    if (query == std::string::npos)
        return out;
    std::string masked = out.substr(0, query + 1);
    std::size_t pos = query + 1;
    while (pos <= out.size()) {
        std::size_t end = out.find('&', pos);
        if (end == std::string::npos)
            end = out.size();
        const std::string pair = out.substr(pos, end - pos);
        const std::size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == "password")
            masked += "password=***";
        else
            masked += pair;
        if (end < out.size())
            masked += '&';
        pos = end + 1;
    }
    return masked;
}

// A host of libpq's that is this computer: a socket's folder ("/run/...",
// "@abstract"), localhost, or a loopback address.
bool IsLocalHost(std::string_view host) {
    if (host.empty() || host.front() == '/' || host.front() == '@' || host == "localhost")
        return true;
    const auto address = PeerAddress::Parse(host);
    return address && address->IsLoopback();
}

// Each of a comma-separated list of hosts (libpq tries them in turn).
bool AllLocal(std::string_view hosts) {
    while (true) {
        const std::size_t comma = hosts.find(',');
        if (!IsLocalHost(hosts.substr(0, comma)))
            return false;
        if (comma == std::string_view::npos)
            return true;
        hosts.remove_prefix(comma + 1);
    }
}

// The option's value, or libpq's environment variable for it when unset.
std::string ValueOf(const PQconninfoOption* options, const char* keyword, const char* variable) {
    for (const PQconninfoOption* o = options; o->keyword; ++o)
        if (std::strcmp(o->keyword, keyword) == 0 && o->val && *o->val)
            return o->val;
    const char* set = std::getenv(variable);
    return set ? set : "";
}

} // namespace

std::string MaskConnectionText(std::string_view text) {
    if (!Parses(text)) {
        // Where a password is in a text that does not read cannot be told.
        if (StartsWithUri(text))
            return std::string(text.substr(0, text.find("://") + 3)) + "***";
        return MaskKeywords(text, true);
    }
    return StartsWithUri(text) ? MaskUri(text) : MaskKeywords(text, false);
}

std::string ConnectionTextProblem(const std::string& text) {
    // A bare word is a database name on this machine.
    if (!StartsWithUri(text) && text.find('=') == std::string::npos)
        return {};
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
    // libpq's own text may quote the connection text; it is not shown.
    if (error)
        PQfreemem(error);
    if (!options)
        return "RecordStore 连接串无法解析: " + MaskConnectionText(text);
    bool password = false;
    for (const PQconninfoOption* o = options; o->keyword; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val)
            password = true;
    const std::string host = ValueOf(options, "host", "PGHOST");
    const std::string hostaddr = ValueOf(options, "hostaddr", "PGHOSTADDR");
    const std::string sslmode = ValueOf(options, "sslmode", "PGSSLMODE");
    PQconninfoFree(options);
    if (password)
        return "RecordStore 含密码，不予使用（密码请放在 ~/.pgpass）: " + MaskConnectionText(text);
    // Guest names go over the network: only to a server whose certificate
    // names the host and chains to a CA the desk trusts.
    if ((!AllLocal(host) || !AllLocal(hostaddr)) && sslmode != "verify-full")
        return "RecordStore 连接其他计算机上的数据库须设 sslmode=verify-full（并用 sslrootcert "
               "指定签发数据库服务器证书的CA），现为 sslmode=" +
               (sslmode.empty() ? std::string("prefer") : sslmode) + ": " +
               MaskConnectionText(text);
    return {};
}

} // namespace keyvane
