/*
 * Runs the daemon in a temporary home with its HTTP API on a free local port, optionally over TLS
 * with a self-signed certificate, and sends it requests through curl child processes. The
 * constructor appends the listen and certificate settings to Option.ini, issues two tokens, starts
 * the daemon and waits until the port accepts connections. Every request gets a numbered name that
 * labels its body, output and header files in the scratch directory. Call runs curl to the end,
 * while Begin and Finish split that so a request can stay in flight during other steps. Recorded
 * answers can be checked against the OpenAPI document by a Python script.
 */
#include "ApiDesk.h"

#include "support/BuildPrograms.h"
#include "support/Eventually.h"
#include "support/FreePort.h"

#include <cctype>
#include <stdexcept>

namespace keyvane::test {

using nlohmann::json;

ApiDesk::ApiDesk(bool tls, DaemonHome::Settings settings, const std::string& more,
                 const std::string& listen)
    : tls_(tls), desk_(std::move(settings)) {
    port_ = FreePort();
    // An IPv6 address such as ::1 contains colons, so it is bracketed before the port is added,
    // giving "[::1]:port"; a name or IPv4 address is used as it is.
    const std::string host = listen.find(':') == std::string::npos ? listen : "[" + listen + "]";
    std::string lines = "[HttpOption]\r\nListen=" + host + ":" + std::to_string(port_) + "\r\n";
    if (tls) {
        const RunResult made = desk_.Run(
            "/usr/bin/openssl",
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", desk_.File("key.pem"), "-out", desk_.File("cert.pem"), "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,IP:::1"});
        if (made.Status != 0)
            throw std::runtime_error("openssl: " + made.Err);
        lines += "CertificateFile=" + desk_.File("cert.pem") +
                 "\r\nKeyFile=" + desk_.File("key.pem") + "\r\n";
    }
    const std::string ini = desk_.File("Option.ini");
    // The new lines go after whatever the file already holds, so `more` can add further keys or
    // sections.
    WriteFile(ini, ReadFile(ini) + lines + more);
    // Both tokens are issued through the client against the same home before the daemon starts.
    Kiosk = Token("add", "kiosk", "keys,read");
    Monitor = Token("add", "monitor", "status");
    desk_.Start();
    // If the port never accepts a connection, the daemon's error output goes into the exception.
    if (!Eventually([&] { return Accepts(port_); }))
        throw std::runtime_error("the API does not listen: " + desk_.DaemonErr());
}

std::string ApiDesk::Token(const std::string& verb, const std::string& name,
                           const std::string& scopes) {
    std::vector<std::string> args = {"token", verb, name, "--home", desk_.Home()};
    if (!scopes.empty())
        args.insert(args.end(), {"--scopes", scopes});
    const RunResult r = desk_.Run("keyvane-client", args);
    if (r.Status != 0)
        throw std::runtime_error("token " + verb + ": " + r.Err);
    // Only the first line of the client's output is the token; empty output gives an empty string.
    return r.Out.empty() ? "" : r.Out.substr(0, r.Out.find('\n'));
}

std::vector<std::string> ApiDesk::CurlArgs(const std::string& method, const std::string& path,
                                           const std::string& token, const std::string& body,
                                           const std::vector<std::string>& headers,
                                           const std::string& name, const std::string& host) {
    const std::string bodyFile = scratch_.File(name + ".body");
    // The -w format writes only the HTTP status code to standard output, which Collect parses;
    // body and headers go to the per-call files.
    std::vector<std::string> args = {"-sS",
                                     "-X",
                                     method,
                                     "-o",
                                     scratch_.File(name + ".out"),
                                     "-D",
                                     scratch_.File(name + ".head"),
                                     "-w",
                                     "%{http_code}",
                                     "--max-time",
                                     "60"};
    if (tls_)
        args.insert(args.end(), {"--cacert", desk_.File("cert.pem")});
    if (!token.empty())
        args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    for (const std::string& h : headers)
        args.insert(args.end(), {"-H", h});
    // The body is written to a file and sent with --data-binary, so curl sends its bytes
    // unchanged; a call without a body sends no Content-Type.
    if (!body.empty()) {
        WriteFile(bodyFile, body);
        args.insert(args.end(),
                    {"-H", "Content-Type: application/json", "--data-binary", "@" + bodyFile});
    }
    args.push_back((tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path);
    return args;
}

Answer ApiDesk::Collect(const RunResult& r, const std::string& name) {
    if (r.Status != 0)
        throw std::runtime_error("curl " + name + ": " + r.Err + " keyvaned: " + desk_.DaemonErr());
    Answer a;
    // Throws if curl's output is not a number.
    a.Status = std::stoi(r.Out);
    a.Body = ReadFile(scratch_.File(name + ".out"));
    const std::string head = ReadFile(scratch_.File(name + ".head"));
    std::size_t start = 0;
    // Header lines are split on CRLF, and a line without a colon, such as the status line, is
    // skipped. Names are lowercased so that Header("content-type") finds the header whatever case
    // the server used, and a later header with the same name replaces an earlier one.
    while (start < head.size()) {
        std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(start, end - start);
        start = end + 2;
        if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            std::string key = line.substr(0, colon);
            for (char& c : key)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            a.Headers[key] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    return a;
}

Answer ApiDesk::Call(const std::string& method, const std::string& path, const std::string& token,
                     const std::string& body, const std::vector<std::string>& headers,
                     const std::string& host) {
    // The counter gives every request its own files, so that requests still running from Begin are
    // not overwritten.
    const std::string name = "call" + std::to_string(++calls_);
    return Collect(
        desk_.Run("/usr/bin/curl", CurlArgs(method, path, token, body, headers, name, host)), name);
}

ApiDesk::Running ApiDesk::Begin(const std::string& method, const std::string& path,
                                const std::string& token, const std::string& body,
                                const std::vector<std::string>& headers) {
    const std::string name = "call" + std::to_string(++calls_);
    return {std::make_unique<Child>("/usr/bin/curl",
                                    CurlArgs(method, path, token, body, headers, name, "127.0.0.1"),
                                    std::map<std::string, std::string>{}, scratch_.Path()),
            name};
}

Answer ApiDesk::Finish(Running& running) {
    return Collect(running.Curl->Finish(), running.Name);
}

json Recorded(const std::string& method, const std::string& route, const Answer& a) {
    return {{"method", method},
            {"path", route},
            {"status", a.Status},
            {"contentType", a.Header("content-type")},
            {"body", a.Body}};
}

std::string AnswersAgainstTheDocument(DaemonHome& desk, const std::vector<json>& answers) {
    TempDir work;
    std::string lines;
    for (const json& a : answers)
        lines += a.dump() + "\n";
    WriteFile(work.File("answers.jsonl"), lines);
    const RunResult checked =
        desk.Run("/usr/bin/python3", {KEYVANE_HTTP_TESTS_DIR "/check_openapi.py",
                                      KEYVANE_OPENAPI_DOCUMENT, work.File("answers.jsonl")});
    // Empty when the checker exits with status 0; otherwise its output and error text.
    return checked.Status == 0 ? "" : checked.Out + checked.Err;
}

const std::string Key208 =
    R"({"encoder": 1, "room": "208", "checkIn": "2026-12-15T14:00:00", "checkOut": "2030-12-17T12:00:00", "guest": "Meier", "registerId": "4711"})";

std::vector<std::string> Idempotent(const std::string& key) {
    return {"Idempotency-Key: " + key, "Accept-Language: en"};
}

} // namespace keyvane::test
