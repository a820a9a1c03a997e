// keyvaned's API where a client, a browser's page or a crash would find
// its rough edges: a request whose length is ambiguous, both families on
// [::], the scheme of a token in any case, a key of another client, a
// method a route does not take, the headers a browser holds a page to,
// the token file that does not read, refusals in the log, and the keys a
// killed run left claimed.

#include "ApiDesk.h"
#include "support/EncoderHold.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/LogFiles.h"
#include "support/LoopbackClient.h"
#include "support/Sql.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace keyvane::test {
namespace {

using nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* ProblemBase = "https://keyvane.invalid/problems/";

// How many answers a raw exchange got back.
std::size_t StatusLines(const std::string& received) {
    return CountOf(received, "HTTP/1.1 ");
}

// A request whose end two readers may see in two places is refused unread
// and its connection closed, so that what it hides after its first end
// never runs as a request of its own (here an erase, behind a status).
TEST(HttpHygieneTest, AnAmbiguousLengthIsRefusedAndNothingHiddenBehindItRuns) {
    ApiDesk api(false);
    DaemonHome& desk = api.Desk();
    const std::string hidden = "POST /v1/encoders/1/erase HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Authorization: Bearer " +
                               api.Kiosk + "\r\nContent-Length: 0\r\n\r\n";
    const std::string length = std::to_string(hidden.size());
    const std::string head = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Authorization: Bearer " +
                             api.Monitor + "\r\n";
    const struct {
        const char* Name;
        std::string Request;
    } cases[] = {
        {"two lengths, the first 0",
         head + "Content-Length: 0\r\nContent-Length: " + length + "\r\n\r\n" + hidden},
        {"two lengths, the second 0",
         head + "Content-Length: " + length + "\r\nContent-Length: 0\r\n\r\n" + hidden},
        {"a length beside chunked",
         head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden},
        {"chunked twice", head +
                              "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "0\r\n\r\n" +
                              hidden},
    };
    const SimState before = desk.Encoder();
    std::vector<json> answers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const WireResult got =
            Exchange(api.Port(), c.Request, std::chrono::seconds(10), "127.0.0.3");
        EXPECT_TRUE(got.Closed) << got.Received;
        EXPECT_EQ(StatusLines(got.Received), 1u) << got.Received;
        EXPECT_TRUE(got.Received.starts_with("HTTP/1.1 400 ")) << got.Received;
        const std::size_t body = got.Received.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        const json problem = json::parse(got.Received.substr(body + 4));
        EXPECT_EQ(problem["type"], std::string(ProblemBase) + "bad-framing");
        EXPECT_NE(got.Received.find("Content-Type: application/problem+json\r\n"),
                  std::string::npos);
        answers.push_back({{"method", "GET"},
                           {"path", "/v1/status"},
                           {"status", 400},
                           {"contentType", "application/problem+json"},
                           {"body", got.Received.substr(body + 4)}});
    }
    EXPECT_EQ(desk.Encoder().Calls, before.Calls) << "the hidden erase ran";
    EXPECT_EQ(CountOf(desk.LogText(), "/erase"), 0u) << desk.LogText();
    EXPECT_EQ(AnswersAgainstTheDocument(desk, answers), "");

    // One length, and chunked alone, are taken as they are.
    const WireResult plain =
        Exchange(api.Port(), head + "Content-Length: 0\r\nConnection: close\r\n\r\n",
                 std::chrono::seconds(10));
    EXPECT_TRUE(plain.Received.starts_with("HTTP/1.1 200 ")) << plain.Received;
    const WireResult chunked = Exchange(
        api.Port(),
        "POST /v1/encoders/1/erase HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
            api.Kiosk + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n",
        std::chrono::seconds(10));
    EXPECT_TRUE(chunked.Received.starts_with("HTTP/1.1 200 ")) << chunked.Received;
}

// Listen=[::]:port serves IPv4 clients beside IPv6 ones, as the XML port's
// ListenAddress=:: does; under TLS every answer asks the browser to keep to HTTPS.
TEST(HttpHygieneTest, TheUnspecifiedAddressServesBothFamilies) {
    ApiDesk api(true, {}, "", "::");
    for (const char* host : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(host);
        const Answer status = api.Call("GET", "/v1/status", api.Monitor, "", {}, host);
        EXPECT_EQ(status.Status, 200) << status.Body;
        EXPECT_EQ(status.Header("strict-transport-security"), "max-age=31536000");
    }
    EXPECT_NE(api.Desk().DaemonOut().find("HTTP API listening on https://[::]:"), std::string::npos)
        << api.Desk().DaemonOut();
}

// What a browser holds a page to, and what a page of another site must
// not do: frame a page, have an answer taken for another type, log this
// browser in, or read the metrics through a name that points here.
TEST(HttpHygieneTest, ABrowserIsKeptToThisSitesOwnPages) {
    ApiDesk api(false);
    const std::string own = "http://127.0.0.1:" + std::to_string(api.Port());

    for (const auto& [path, token] : {std::pair{"/", ""}, std::pair{"/v1/openapi.json", ""},
                                      std::pair{"/v1/status", ""}, std::pair{"/nothing", ""}}) {
        SCOPED_TRACE(path);
        const Answer a = api.Call("GET", path, token);
        EXPECT_EQ(a.Header("x-frame-options"), "DENY");
        EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
        EXPECT_EQ(a.Header("strict-transport-security"), "") << "plain HTTP";
    }
    const Answer page = api.Call("GET", "/", "");
    EXPECT_NE(page.Header("content-security-policy").find("frame-ancestors 'none'"),
              std::string::npos)
        << page.Header("content-security-policy");

    // The login: from this site's page, or a client that is no browser;
    // never from another site's.
    const auto login = [&](const std::vector<std::string>& headers) {
        std::vector<std::string> all = {"Content-Type: application/x-www-form-urlencoded"};
        all.insert(all.end(), headers.begin(), headers.end());
        return api.Call("POST", "/login", "", "token=" + api.Monitor, all);
    };
    for (const auto& headers : {std::vector<std::string>{"Origin: http://evil.example"},
                                std::vector<std::string>{"Origin: null"},
                                std::vector<std::string>{"Origin: " + own + "0"},
                                std::vector<std::string>{"Sec-Fetch-Site: cross-site"},
                                std::vector<std::string>{"Sec-Fetch-Site: same-site"}}) {
        SCOPED_TRACE(headers.front());
        const Answer refused = login(headers);
        EXPECT_EQ(refused.Status, 403) << refused.Body;
        EXPECT_EQ(refused.Json()["type"], std::string(ProblemBase) + "cross-origin");
        EXPECT_EQ(refused.Header("set-cookie"), "");
    }
    for (const auto& headers :
         {std::vector<std::string>{"Origin: " + own, "Sec-Fetch-Site: same-origin"},
          std::vector<std::string>{"Sec-Fetch-Site: same-origin"}, std::vector<std::string>{}}) {
        const Answer taken = login(headers);
        EXPECT_EQ(taken.Status, 303) << taken.Body;
        EXPECT_TRUE(taken.Header("set-cookie").starts_with("kv_token="))
            << taken.Header("set-cookie");
    }

    // The metrics without a token: only under a loopback name.
    for (const char* host : {"127.0.0.1", "localhost", "[::1]", "127.0.0.2:9"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(api.Call("GET", "/metrics", "", "", {std::string("Host: ") + host}).Status, 200);
    }
    for (const char* host : {"rebind.example", "rebind.example:8887", "127.0.0.1.evil.example",
                             "localhost.evil.example"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(api.Call("GET", "/metrics", "", "", {std::string("Host: ") + host}).Status, 401);
        // With the scope, any name.
        EXPECT_EQ(
            api.Call("GET", "/metrics", api.Monitor, "", {std::string("Host: ") + host}).Status,
            200);
    }
}

// The scheme of a token in any case and with any blanks after it; a
// method a route does not take is answered 405 naming those it does.
TEST(HttpHygieneTest, TheSchemeInAnyCaseAndWhatARouteTakes) {
    ApiDesk api(false);
    for (const std::string& scheme :
         std::vector<std::string>{"Bearer ", "bearer ", "BEARER ", "bEaReR \t "}) {
        SCOPED_TRACE(scheme);
        const Answer a =
            api.Call("GET", "/v1/status", "", "", {"Authorization: " + scheme + api.Monitor});
        EXPECT_EQ(a.Status, 200) << a.Body;
    }
    for (const std::string& wrong :
         std::vector<std::string>{"Bearer", "Basic " + api.Monitor, "Bearer" + api.Monitor}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(api.Call("GET", "/v1/status", "", "", {"Authorization: " + wrong}).Status, 401);
    }

    const struct {
        const char *Method, *Path, *Allow;
    } routes[] = {
        {"GET", "/v1/keys", "POST"},
        {"DELETE", "/v1/keys", "POST"},
        {"POST", "/v1/encoders/1/card", "GET"},
        {"GET", "/v1/encoders/1/erase", "POST"},
        {"GET", "/v1/rooms/208/checkout", "POST"},
        {"POST", "/v1/status", "GET"},
        {"PUT", "/metrics", "GET"},
        {"POST", "/v1/openapi.json", "GET"},
        {"POST", "/", "GET"},
        {"GET", "/login", "POST"},
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(std::string(r.Method) + " " + r.Path);
        const Answer a = api.Call(r.Method, r.Path, api.Kiosk);
        EXPECT_EQ(a.Status, 405) << a.Body;
        EXPECT_EQ(a.Header("allow"), r.Allow);
        EXPECT_EQ(a.Json()["type"], std::string(ProblemBase) + "method-not-allowed");
    }
}

// Two kiosks that happen to send the same key are two requests: the
// second gets its own card, not the first kiosk's answer.
TEST(HttpHygieneTest, AnIdempotencyKeyIsItsClientsOwn) {
    ApiDesk api(false);
    DaemonHome& desk = api.Desk();
    const std::string other = api.Token("add", "kiosk-2", "keys");
    const Answer first = api.Call("POST", "/v1/keys", api.Kiosk, Key208, Idempotent("same"));
    ASSERT_EQ(first.Status, 201) << first.Body;
    ASSERT_EQ(desk.Sim({"blank"}).Status, 0);
    const SimState before = desk.Encoder();
    const Answer second = api.Call("POST", "/v1/keys", other, Key208, Idempotent("same"));
    ASSERT_EQ(second.Status, 201) << second.Body;
    EXPECT_GT(desk.Encoder().Calls, before.Calls) << "a card of its own";
    EXPECT_EQ(second.Json()["cardNo"], desk.Encoder().CardNo());
    // Another body under the same key is no reuse of the first kiosk's.
    std::string changed = Key208;
    changed.replace(changed.find("Meier"), 5, "Weber");
    // Each kiosk's own retry still gets its own first answer.
    EXPECT_EQ(api.Call("POST", "/v1/keys", api.Kiosk, Key208, Idempotent("same")).Body, first.Body);
    EXPECT_EQ(api.Call("POST", "/v1/keys", other, Key208, Idempotent("same")).Body, second.Body);
    EXPECT_EQ(api.Call("POST", "/v1/keys", other, changed, Idempotent("same")).Status, 422);
    EXPECT_EQ(SqlRows(desk.Database(), "select count(*) from T_IssueCardRecord"), (Rows{{"2"}}));
}

// The token file does not read: the API answers 503, says so once, and
// the XML port serves on; a start with it so starts all the same; once
// it reads again the kiosks are let in at once.
TEST(HttpHygieneTest, ATokenFileThatDoesNotReadStopsOnlyTheApi) {
    ApiDesk api(false);
    DaemonHome& desk = api.Desk();
    const std::string tokens = desk.File("HttpTokens.ini");
    const std::string good = ReadFile(tokens);
    WriteFile(tokens, good + "[broken\n");
    std::vector<json> answers;
    for (int i = 0; i < 3; ++i) {
        const Answer a = api.Call("GET", "/v1/encoders/1/card", api.Kiosk);
        EXPECT_EQ(a.Status, 503) << a.Body;
        EXPECT_EQ(a.Json()["type"], std::string(ProblemBase) + "tokens-unreadable");
        answers.push_back(Recorded("GET", "/v1/encoders/{encoder}/card", a));
    }
    // The page and the metrics' scope are the file's too.
    EXPECT_EQ(api.Call("GET", "/", "", "", {"Cookie: kv_token=" + api.Monitor}).Status, 503);
    answers.push_back(Recorded("GET", "/metrics", api.Call("GET", "/metrics", api.Monitor)));
    EXPECT_EQ(answers.back()["status"], 503);
    EXPECT_EQ(AnswersAgainstTheDocument(desk, answers), "");
    EXPECT_EQ(CountOf(desk.LogText(), "HTTP token file does not read"), 1u) << desk.LogText();
    EXPECT_NE(desk.LogText().find("line 7: not a client's name in brackets"), std::string::npos)
        << desk.LogText();
    EXPECT_EQ(desk.Client(ClientIssueArgs("03", "0301")).Status, 0) << "the XML port serves";

    // A start with it: the XML port and the API listen.
    ASSERT_EQ(desk.Stop(), 0) << desk.DaemonErr();
    desk.Start();
    ASSERT_TRUE(Eventually([&] { return Accepts(api.Port()); })) << desk.DaemonErr();
    EXPECT_EQ(api.Call("GET", "/v1/status", api.Monitor).Status, 503);
    EXPECT_EQ(desk.Client(ClientIssueArgs("03", "0302")).Status, 0);

    WriteFile(tokens, good);
    EXPECT_EQ(api.Call("GET", "/v1/status", api.Monitor).Status, 200);
    EXPECT_NE(desk.LogText().find("HTTP token file " + tokens + " read: 2 clients"),
              std::string::npos);
    // Emptied, whichever route comes first: here the page.
    WriteFile(tokens, "");
    EXPECT_EQ(api.Call("GET", "/", "", "", {"Cookie: kv_token=" + api.Monitor}).Status, 200);
    EXPECT_EQ(CountOf(desk.LogText(),
                      "HTTP token file " + tokens + " holds no token: every request is refused"),
              1u);
    EXPECT_EQ(desk.Stop(), 0) << desk.DaemonErr();
}

// Refused tokens and refused addresses: a line per address a minute, not
// one per request.
TEST(HttpHygieneTest, RefusalsAreLoggedOncePerAddress) {
    ApiDesk api(false, DaemonHome::Settings{.SysOptionLines = "AllowedClients=127.0.0.1\r\n"});
    DaemonHome& desk = api.Desk();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(api.Call("GET", "/v1/status", "kv_" + std::string(64, '0')).Status, 401);
        EXPECT_EQ(api.Call("GET", "/v1/status", "").Status, 401);
        const WireResult refused =
            Exchange(api.Port(), "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                     std::chrono::seconds(10), "127.0.0.2");
        EXPECT_TRUE(refused.Closed);
        EXPECT_EQ(refused.Received, "");
    }
    const std::vector<std::string> entries = LogEntries(desk.LogPath());
    const auto count = [&](const std::string& line) {
        return std::count(entries.begin(), entries.end(), line);
    };
    EXPECT_EQ(count("HTTP 拒绝无效令牌的请求: 127.0.0.1"), 1) << desk.LogText();
    EXPECT_EQ(count("HTTP 拒绝未授权的客户端连接: 127.0.0.2"), 1) << desk.LogText();
}

// A run killed with keys claimed: the next start settles each with its
// card's intent before the API serves, so that no retry hears 409 for a
// day. A card written keeps its 201; none written lets the key go; a card
// that was in the encoder when the run died answers outcome-unknown, for
// good, without Retry-After; another desk's claim is not this desk's to settle.
TEST(HttpHygieneTest, KeysAKilledRunLeftAreSettledAtTheNextStart) {
    ApiDesk api(false);
    DaemonHome& desk = api.Desk();
    const auto issue = [&](const std::string& key) {
        EXPECT_EQ(desk.Sim({"blank"}).Status, 0);
        const Answer a = api.Call("POST", "/v1/keys", api.Kiosk, Key208, Idempotent(key));
        EXPECT_EQ(a.Status, 201) << a.Body;
        return a;
    };
    const Answer written = issue("written");
    issue("nothing");
    issue("theirs");
    ASSERT_EQ(desk.Sim({"blank"}).Status, 0);
    {
        EncoderHold hold(desk.File("encoder.state"));
        auto running = api.Begin("POST", "/v1/keys", api.Kiosk, Key208, Idempotent("unknown"));
        ASSERT_TRUE(Eventually([&] {
            return SqlRows(desk.Database(),
                           "select count(*) from T_IssueIntent where ClosedAt is null") ==
                   Rows{{"1"}};
        }));
        desk.Kill();
        hold.Release();
        running.Curl->Finish();
    }
    // What a kill at another moment leaves: the card written and its intent
    // closed, the claim not yet settled (its answer still the one to be,
    // without the number); no intent stored yet; another desk's claim.
    const std::string db = desk.Database();
    const std::string card = std::to_string(written.Json()["cardNo"].get<std::int64_t>());
    SqlExec(db, "update T_HttpIdempotency set Status=0, Answer=replace(Answer, '\"cardNo\":" +
                    card + "', '\"cardNo\":0') where IdempotencyKey='kiosk written'");
    SqlExec(db, "delete from T_IssueIntent where Token=(select IntentToken from T_HttpIdempotency"
                " where IdempotencyKey='kiosk nothing')");
    SqlExec(db, "update T_HttpIdempotency set Status=0 where IdempotencyKey='kiosk nothing'");
    SqlExec(db, "update T_HttpIdempotency set Status=0, Desk='desk2:/var/lib/keyvane/' where "
                "IdempotencyKey='kiosk theirs'");
    ASSERT_EQ(SqlRows(db, "select count(*) from T_HttpIdempotency where Status=0"), (Rows{{"4"}}));

    desk.Start();
    const SimState before = desk.Encoder();
    std::vector<json> answers;
    // Written: its first answer, the encoder untouched.
    const Answer again = api.Call("POST", "/v1/keys", api.Kiosk, Key208, Idempotent("written"));
    EXPECT_EQ(again.Status, 201);
    EXPECT_EQ(again.Body, written.Body);
    // In the encoder when the run died: for good, and no retry asked for.
    for (int i = 0; i < 2; ++i) {
        const Answer unknown =
            api.Call("POST", "/v1/keys", api.Kiosk, Key208, Idempotent("unknown"));
        EXPECT_EQ(unknown.Status, 409) << unknown.Body;
        EXPECT_EQ(unknown.Header("content-type"), "application/problem+json");
        EXPECT_EQ(unknown.Header("retry-after"), "");
        EXPECT_EQ(unknown.Json()["type"], std::string(ProblemBase) + "outcome-unknown");
        EXPECT_FALSE(unknown.Json().contains("cardNo")) << "the read-back gave none";
        answers.push_back(Recorded("POST", "/v1/keys", unknown));
    }
    EXPECT_EQ(desk.Encoder().Calls, before.Calls) << "no retry reached the encoder";
    // Another desk's: still its, still running.
    const Answer theirs = api.Call("POST", "/v1/keys", api.Kiosk, Key208, Idempotent("theirs"));
    EXPECT_EQ(theirs.Status, 409);
    EXPECT_EQ(theirs.Json()["type"], std::string(ProblemBase) + "request-in-progress");
    // Nothing written: the key was let go, and the retry writes.
    const Answer retried = api.Call("POST", "/v1/keys", api.Kiosk, Key208, Idempotent("nothing"));
    EXPECT_EQ(retried.Status, 201) << retried.Body;
    EXPECT_GT(desk.Encoder().Calls, before.Calls);
    answers.push_back(Recorded("POST", "/v1/keys", retried));
    EXPECT_EQ(AnswersAgainstTheDocument(desk, answers), "");

    const std::string log = desk.LogText();
    for (const std::string& line : std::vector<std::string>{
             "HTTP kiosk: idempotency key written left by the last run: card " + card +
                 " was written, the key keeps its answer",
             std::string("HTTP kiosk: idempotency key nothing left by the last run: no card was "
                         "written, the key is let go"),
             std::string(
                 "HTTP kiosk: idempotency key unknown left by the last run: whether its card "
                 "was written is not known, the key answers outcome-unknown")})
        EXPECT_EQ(CountOf(log, line), 1u) << line << "\n" << log;
    EXPECT_EQ(CountOf(log, "idempotency key theirs left"), 0u);
    EXPECT_EQ(desk.Stop(), 0) << desk.DaemonErr();
}

} // namespace
} // namespace keyvane::test
