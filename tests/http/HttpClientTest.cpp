// keyvane-client http against a real keyvaned on the simulated encoder,
// over HTTP and over HTTPS with a certificate made here: the token from the
// environment or a file, a card issued and asked for again under the same
// idempotency key, read, erased and checked out, the status, a refused
// token and a certificate that is not trusted.

#include "support/BuildPrograms.h"
#include "support/ChildProcess.h"
#include "support/DaemonHome.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace keyvane::test {
namespace {

using nlohmann::json;

// keyvaned with its API on a free loopback port (HTTPS when `tls`), and
// the tokens of a kiosk and a monitor.
class ClientDesk {
  public:
    explicit ClientDesk(bool tls) : tls_(tls) {
        const std::uint16_t port = FreePort();
        Url = (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
        std::string lines = "[HttpOption]\r\nListen=127.0.0.1:" + std::to_string(port) + "\r\n";
        if (tls) {
            const RunResult made = Desk.Run(
                "/usr/bin/openssl",
                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", Desk.File("key.pem"), "-out", Desk.File("cert.pem"), "-days",
                 "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
            if (made.Status != 0)
                throw std::runtime_error("openssl: " + made.Err);
            lines += "CertificateFile=" + Desk.File("cert.pem") +
                     "\r\nKeyFile=" + Desk.File("key.pem") + "\r\n";
        }
        const std::string ini = Desk.File("Option.ini");
        WriteFile(ini, ReadFile(ini) + lines);
        Kiosk = AddToken("kiosk", "keys,read");
        Monitor = AddToken("monitor", "status");
        Desk.Start();
        if (!Eventually([&] { return Accepts(port); }))
            throw std::runtime_error("the API does not listen: " + Desk.DaemonErr());
    }

    std::string AddToken(const std::string& name, const std::string& scopes) {
        const RunResult r = Desk.Run("keyvane-client", {"token", "add", name, "--scopes", scopes,
                                                        "--home", Desk.Home()});
        if (r.Status != 0)
            throw std::runtime_error("token add: " + r.Err);
        return r.Out.substr(0, r.Out.find('\n'));
    }

    // keyvane-client http with the token in KEYVANE_TOKEN, the URL and,
    // under TLS, the certificate to trust unless `trust` is false.
    RunResult Http(const std::string& token, const std::vector<std::string>& command,
                   bool trust = true) {
        std::vector<std::string> args = {"--timeout", "60", "http", "--url", Url};
        if (tls_ && trust)
            args.insert(args.end(), {"--cacert", Desk.File("cert.pem")});
        args.insert(args.end(), command.begin(), command.end());
        Child client(BuildProgram("keyvane-client"), args, {{"KEYVANE_TOKEN", token}},
                     scratch_.Path());
        return client.Finish();
    }

    DaemonHome Desk;
    std::string Url, Kiosk, Monitor;

  private:
    bool tls_;
    TempDir scratch_;
};

const std::vector<std::string> Issue208 = {
    "issue", "--room", "208", "--guest", "Meier", "--checkin", "2026-12-15 14:00",
    "--checkout", "2030-12-17 12:00:00", "--register", "4711", "--idempotency-key", "stay-4711"};

TEST(HttpClientTest, IssuesReadsErasesAndChecksOutOverHttpAndHttps) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
        ClientDesk api(tls);

        const RunResult issued = api.Http(api.Kiosk, Issue208);
        ASSERT_EQ(issued.Status, 0) << issued.Err << api.Desk.DaemonErr();
        const SimState card = api.Desk.Encoder();
        const json first = json::parse(issued.Out);
        EXPECT_EQ(first["cardNo"], card.CardNo());
        EXPECT_EQ(first["room"], (json{{"building", "00"}, {"floor", "02"}, {"room", "0208"}}));
        EXPECT_EQ(first["checkIn"], "2026-12-15T14:00:00");
        EXPECT_EQ(first["checkOut"], "2030-12-17T12:00:00");
        // A key given is not a fresh one: nothing to print for a retry.
        EXPECT_EQ(issued.Err.find("Idempotency-Key"), std::string::npos) << issued.Err;

        // The same key again: the first answer, the encoder left alone.
        const RunResult again = api.Http(api.Kiosk, Issue208);
        ASSERT_EQ(again.Status, 0) << again.Err;
        EXPECT_EQ(json::parse(again.Out), first);
        EXPECT_EQ(api.Desk.Encoder().Calls, card.Calls);
        EXPECT_EQ(api.Desk.Encoder().CardText, card.CardText);

        const RunResult read = api.Http(api.Kiosk, {"read", "--encoder", "1"});
        ASSERT_EQ(read.Status, 0) << read.Err;
        const json onCard = json::parse(read.Out);
        EXPECT_EQ(onCard["cardNo"], card.CardNo());
        EXPECT_EQ(onCard["guest"], "Meier");
        EXPECT_EQ(onCard["registerId"], "4711");

        const RunResult erased = api.Http(api.Kiosk, {"erase"});
        ASSERT_EQ(erased.Status, 0) << erased.Err;
        EXPECT_NE(api.Desk.Encoder().CardText, card.CardText);

        // 204: nothing to print.
        const RunResult out = api.Http(api.Kiosk, {"checkout", "208"});
        EXPECT_EQ(out.Status, 0) << out.Err;
        EXPECT_EQ(out.Out, "");

        const RunResult status = api.Http(api.Monitor, {"status"});
        ASSERT_EQ(status.Status, 0) << status.Err;
        EXPECT_TRUE(json::parse(status.Out).is_object()) << status.Out;
    }
}

TEST(HttpClientTest, RefusalsShowTheProblemAndFailTheExit) {
    ClientDesk api(true);
    struct Case {
        const char* What;
        std::string Token;
        std::vector<std::string> Command;
        int Exit;
        std::string Shown; // on standard error
    };
    const std::vector<Case> cases = {
        {"unknown token", "kv_" + std::string(64, '0'), {"status"}, 1, "401 "},
        {"no token", "", {"read"}, 1, "401 "},
        {"token without the scope", api.Monitor, {"read"}, 1, "403 "},
        {"unknown encoder", api.Kiosk, {"read", "--encoder", "9"}, 1, "404 "},
        {"a check-out before the check-in", api.Kiosk,
         {"issue", "--room", "208", "--checkin", "2030-01-02 12:00", "--checkout",
          "2030-01-01 12:00"},
         1, "400 "},
        {"bad usage", api.Kiosk, {"checkout"}, 64, "http checkout needs one ROOM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const RunResult r = api.Http(c.Token, c.Command);
        EXPECT_EQ(r.Status, c.Exit) << r.Err;
        EXPECT_NE(r.Err.find(c.Shown), std::string::npos) << r.Err;
        EXPECT_EQ(r.Out, "");
    }
    // The problem's title and its detail, not the JSON of it.
    const RunResult refused = api.Http("kv_nothing", {"status"});
    EXPECT_EQ(refused.Err.find('{'), std::string::npos) << refused.Err;
    const std::size_t code = refused.Err.find("401 ");
    ASSERT_NE(code, std::string::npos) << refused.Err;
    const std::size_t colon = refused.Err.find(": ", code);
    ASSERT_NE(colon, std::string::npos) << refused.Err;
    EXPECT_GT(colon, code + 4) << "no title: " << refused.Err;
    EXPECT_GT(refused.Err.size(), colon + 3) << "no detail: " << refused.Err;
    // No card was written by any of them.
    EXPECT_EQ(api.Desk.Encoder().Card, "blank");
}

TEST(HttpClientTest, TrustsOnlyTheCertificateGivenAndTakesTheTokenFromAFile) {
    ClientDesk api(true);
    // The test's own certificate is in no system store: no answer at all.
    const RunResult untrusted = api.Http(api.Monitor, {"status"}, false);
    EXPECT_EQ(untrusted.Status, 2) << untrusted.Err;
    EXPECT_NE(untrusted.Err.find("no answer"), std::string::npos) << untrusted.Err;

    TempDir dir;
    const std::string tokenFile = dir.File("token");
    WriteFile(tokenFile, api.Kiosk + "\n");
    // The file's token wins over the environment's, which has no scope here.
    const RunResult issued = api.Http(
        api.Monitor, {"--token-file", tokenFile, "issue", "--room", "208", "--checkout",
                      "2030-12-17 12:00"});
    ASSERT_EQ(issued.Status, 0) << issued.Err;
    // A fresh key was made and printed, so that a retry can reuse it.
    const std::string prefix = "Idempotency-Key: ";
    const std::size_t at = issued.Err.find(prefix);
    ASSERT_NE(at, std::string::npos) << issued.Err;
    const std::string key = issued.Err.substr(at + prefix.size(), 32);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    const SimState card = api.Desk.Encoder();
    EXPECT_EQ(json::parse(issued.Out)["cardNo"], card.CardNo());

    const RunResult retried = api.Http(api.Monitor, {"--token-file", tokenFile, "issue", "--room",
                                                     "208", "--checkout", "2030-12-17 12:00",
                                                     "--idempotency-key", key});
    ASSERT_EQ(retried.Status, 0) << retried.Err;
    EXPECT_EQ(json::parse(retried.Out), json::parse(issued.Out));
    EXPECT_EQ(api.Desk.Encoder().Calls, card.Calls);
}

} // namespace
} // namespace keyvane::test
