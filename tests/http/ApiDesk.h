#pragma once

#include "support/ChildProcess.h"
#include "support/DaemonHome.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// keyvaned's API as the daemon tests drive it, with curl.
namespace keyvane::test {

struct Answer {
    int Status = 0;
    std::string Body;
    std::map<std::string, std::string> Headers; // names in lower case

    nlohmann::json Json() const { return nlohmann::json::parse(Body); }
    std::string Header(const std::string& name) const {
        const auto it = Headers.find(name);
        return it == Headers.end() ? "" : it->second;
    }
};

// keyvaned with [HttpOption] on a free port of `listen` (127.0.0.1; "::"
// for every address of both families), over HTTPS when `tls` (a
// certificate for 127.0.0.1 and ::1 made with openssl), and the tokens of
// a kiosk (keys, read) and a monitor (status); `more` (whole sections)
// goes at the end of Option.ini.
class ApiDesk {
  public:
    explicit ApiDesk(bool tls, DaemonHome::Settings settings = {}, const std::string& more = "",
                     const std::string& listen = "127.0.0.1");

    DaemonHome& Desk() { return desk_; }
    std::uint16_t Port() const { return port_; }

    // keyvane-client token VERB NAME [--scopes SCOPES]: what it printed.
    std::string Token(const std::string& verb, const std::string& name,
                      const std::string& scopes = "");

    // curl to 127.0.0.1, or to `host` (a URL's host: "[::1]").
    Answer Call(const std::string& method, const std::string& path, const std::string& token,
                const std::string& body = "", const std::vector<std::string>& headers = {},
                const std::string& host = "127.0.0.1");

    // A call left running: Finish() gives its answer.
    struct Running {
        std::unique_ptr<Child> Curl;
        std::string Name;
    };
    Running Begin(const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body, const std::vector<std::string>& headers);
    Answer Finish(Running& running);

    std::string Kiosk, Monitor;

  private:
    std::vector<std::string> CurlArgs(const std::string& method, const std::string& path,
                                      const std::string& token, const std::string& body,
                                      const std::vector<std::string>& headers,
                                      const std::string& name, const std::string& host);
    Answer Collect(const RunResult& r, const std::string& name);

    bool tls_;
    DaemonHome desk_;
    TempDir scratch_;
    std::uint16_t port_ = 0;
    int calls_ = 0;
};

// One answer as the document checker takes it.
nlohmann::json Recorded(const std::string& method, const std::string& route, const Answer& a);
// Whether every answer holds to the document: the checker's output when not, "" when so.
std::string AnswersAgainstTheDocument(DaemonHome& desk, const std::vector<nlohmann::json>& answers);

extern const std::string Key208;
std::vector<std::string> Idempotent(const std::string& key);

} // namespace keyvane::test
