// keyvaned's HTTP API on the simulated encoder, driven with curl over
// loopback, over HTTP and over HTTPS with a certificate made here: keys
// issued once per idempotency key, a busy encoder, tokens without the
// scope, none or removed, bodies that do not read, a card read and
// erased, a check-out, and the stop that lets the request in the encoder
// finish.

#include "ApiDesk.h"
#include "cli/PmsEnd.h"
#include "support/BuildPrograms.h"
#include "support/ChildProcess.h"
#include "support/DaemonHome.h"
#include "support/EncoderHold.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/LogFiles.h"
#include "support/LoopbackClient.h"
#include "support/PostgresServer.h"
#include "support/Sql.h"
#include "support/TempDir.h"
#include "support/WireTexts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace keyvane::test {
namespace {

using nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

TEST(HttpDaemonTest, KeysReadErasedAndCheckedOutOverHttpAndHttps) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
        ApiDesk api(tls);
        DaemonHome& desk = api.Desk();

        // A new key: one card, one record.
        const Answer issued = api.Call("POST", "/v1/keys", api.Kiosk, Key208, Idempotent("k-1"));
        ASSERT_EQ(issued.Status, 201) << issued.Body;
        EXPECT_EQ(issued.Header("content-type"), "application/json");
        const SimState card = desk.Encoder();
        const json first = issued.Json();
        EXPECT_EQ(first["cardNo"], card.CardNo());
        EXPECT_EQ(first["encoder"], 1);
        EXPECT_EQ(first["room"], (json{{"building", "00"}, {"floor", "02"}, {"room", "0208"}}));
        EXPECT_EQ(first["checkIn"], "2026-12-15T14:00:00");
        EXPECT_EQ(first["checkOut"], "2030-12-17T12:00:00");

        // The same key and body again: the same answer, the encoder untouched.
        const Answer again = api.Call("POST", "/v1/keys", api.Kiosk, Key208, Idempotent("k-1"));
        EXPECT_EQ(again.Status, 201);
        EXPECT_EQ(again.Body, issued.Body);
        EXPECT_EQ(desk.Encoder().Calls, card.Calls);
        EXPECT_EQ(SqlRows(desk.Database(), "select count(*), min(RoomNo), min(GuestName), "
                                           "min(RegisterId) from T_IssueCardRecord"),
                  (Rows{{"1", "00020208", "Meier", "4711"}}));
        // The same key with another body.
        std::string other = Key208;
        other.replace(other.find("Meier"), 5, "Weber");
        const Answer reused = api.Call("POST", "/v1/keys", api.Kiosk, other, Idempotent("k-1"));
        EXPECT_EQ(reused.Status, 422) << reused.Body;
        EXPECT_EQ(reused.Header("content-type"), "application/problem+json");

        // The card: its room for the PMS, its stay and its guest.
        const Answer read = api.Call("GET", "/v1/encoders/1/card", api.Kiosk);
        ASSERT_EQ(read.Status, 200) << read.Body;
        EXPECT_EQ(read.Json(), (json{{"cardNo", card.CardNo()},
                                     {"room", "208"},
                                     {"checkOut", "2030-12-17T12:00:00"},
                                     {"registerId", "4711"},
                                     {"guest", "Meier"}}));

        // Erased, the card has expired for good.
        const Answer erased = api.Call("POST", "/v1/encoders/1/erase", api.Kiosk);
        EXPECT_EQ(erased.Status, 200) << erased.Body;
        const json expired = api.Call("GET", "/v1/encoders/1/card", api.Kiosk).Json();
        EXPECT_EQ(expired["checkOut"], "2000-01-01T00:00:00") << expired;
        ASSERT_EQ(desk.Sim({"blank"}).Status, 0);
        const Answer blank =
            api.Call("GET", "/v1/encoders/1/card", api.Kiosk, "", {"Accept-Language: zh-CN"});
        EXPECT_EQ(blank.Status, 404);
        EXPECT_EQ(blank.Json()["detail"], "发卡器1上没有客人卡");

        // Check-out ends the stay.
        const Answer out = api.Call("POST", "/v1/rooms/208/checkout", api.Kiosk);
        EXPECT_EQ(out.Status, 204) << out.Body;
        EXPECT_EQ(SqlRows(desk.Database(), "select LastCheckInTime from T_Room"), (Rows{{"NULL"}}));
        EXPECT_EQ(api.Call("POST", "/v1/rooms/A-1/checkout", api.Kiosk).Status, 404);

        EXPECT_EQ(desk.Stop(), 0) << desk.DaemonErr();
        EXPECT_NE(desk.DaemonOut().find(std::string("HTTP API listening on ") +
                                        (tls ? "https" : "http") + "://127.0.0.1:"),
                  std::string::npos)
            << desk.DaemonOut();
        EXPECT_NE(desk.DaemonOut().find("HTTP API stopped"), std::string::npos);
    }
}

TEST(HttpDaemonTest, RequestsRefusedWithTheirProblem) {
    ApiDesk api(false);
    DaemonHome& desk = api.Desk();
    const auto detail = [](const Answer& a) { return a.Json()["detail"].get<std::string>(); };

    // No token, a token without the scope, an unknown one, a removed one.
    const Answer none = api.Call("POST", "/v1/keys", "", Key208, Idempotent("k-2"));
    EXPECT_EQ(none.Status, 401);
    EXPECT_EQ(none.Header("www-authenticate"), "Bearer");
    EXPECT_EQ(api.Call("POST", "/v1/keys", api.Monitor, Key208, Idempotent("k-2")).Status, 403);
    EXPECT_EQ(api.Call("GET", "/v1/encoders/1/card", api.Monitor).Status, 403);
    EXPECT_EQ(api.Call("GET", "/v1/encoders/1/card", api.Kiosk + "0").Status, 401);
    const std::string gone = api.Token("add", "gone", "read");
    EXPECT_EQ(api.Call("GET", "/v1/encoders/1/card", gone).Status, 404) << "a blank card";
    api.Token("remove", "gone");
    EXPECT_EQ(api.Call("GET", "/v1/encoders/1/card", gone).Status, 401);

    // Bodies and fields that do not read, named.
    std::string unknown = Key208;
    unknown.insert(1, R"("colour": "red", )");
    const Answer bad = api.Call("POST", "/v1/keys", api.Kiosk, unknown, Idempotent("k-3"));
    EXPECT_EQ(bad.Status, 400);
    EXPECT_EQ(detail(bad), "The request does not read: colour: not a field of this request");
    std::string early = Key208;
    early.replace(early.find("2030-12-17"), 10, "2026-12-14");
    EXPECT_EQ(detail(api.Call("POST", "/v1/keys", api.Kiosk, early, Idempotent("k-3"))),
              "The request does not read: checkOut: not after the check-in");
    const Answer keyless = api.Call("POST", "/v1/keys", api.Kiosk, Key208, {"Accept-Language: en"});
    EXPECT_EQ(keyless.Status, 400);
    EXPECT_EQ(detail(keyless), "The request lacks Idempotency-Key");
    const std::string large = R"({"guest": ")" + std::string(17 * 1024, 'x') + "\"}";
    EXPECT_EQ(api.Call("POST", "/v1/keys", api.Kiosk, large, Idempotent("k-4")).Status, 413);
    std::string elsewhere = Key208;
    elsewhere.replace(elsewhere.find("\"encoder\": 1"), 12, "\"encoder\": 7");
    EXPECT_EQ(api.Call("POST", "/v1/keys", api.Kiosk, elsewhere, Idempotent("k-5")).Status, 404);
    EXPECT_EQ(api.Call("GET", "/v1/encoders/7/card", api.Kiosk).Status, 404);
    EXPECT_EQ(api.Call("GET", "/v1/nothing", api.Kiosk).Status, 404);
    // None of them reached the encoder or the records.
    EXPECT_EQ(SqlRows(desk.Database(), "select count(*) from T_IssueCardRecord"), (Rows{{"0"}}));

    // No card on the encoder: 503, and the key may be tried again.
    ASSERT_EQ(desk.Sim({"remove"}).Status, 0);
    EXPECT_EQ(api.Call("POST", "/v1/keys", api.Kiosk, Key208, Idempotent("k-6")).Status, 503);
    ASSERT_EQ(desk.Sim({"blank"}).Status, 0);
    EXPECT_EQ(api.Call("POST", "/v1/keys", api.Kiosk, Key208, Idempotent("k-6")).Status, 201);
}

// What the desk's card service says, in the API's words: a card that can
// never be made is 422 (a kiosk must not retry it), a card's intent names
// the API and the token, and a path of no route is counted as no route.
TEST(HttpDaemonTest, TheDesksOutcomesInTheApisWords) {
    ApiDesk api(false);
    DaemonHome& desk = api.Desk();
    std::vector<json> answers;
    const auto keep = [&](const std::string& method, const std::string& route, const Answer& a) {
        answers.push_back(Recorded(method, route, a));
        return a;
    };
    const SimState before = desk.Encoder();
    const std::string past =
        R"({"encoder": 1, "room": "208", "checkIn": "2020-01-01T14:00:00", "checkOut": "2020-01-02T12:00:00"})";
    const std::string letters =
        R"({"encoder": 1, "room": {"building": "00", "floor": "02", "room": "ZZ"}, "checkOut": "2030-12-17T12:00:00"})";
    for (const auto& [body, type] :
         {std::pair{past, "check-out-past"}, std::pair{letters, "bad-room-code"}}) {
        SCOPED_TRACE(type);
        const Answer refused = keep(
            "POST", "/v1/keys", api.Call("POST", "/v1/keys", api.Kiosk, body, Idempotent(type)));
        EXPECT_EQ(refused.Status, 422) << refused.Body;
        EXPECT_EQ(refused.Json()["type"], std::string("https://keyvane.invalid/problems/") + type);
        EXPECT_EQ(refused.Header("retry-after"), "");
    }
    EXPECT_EQ(desk.Encoder().Calls, before.Calls);
    EXPECT_EQ(SqlRows(desk.Database(), "select count(*) from T_IssueCardRecord"), (Rows{{"0"}}));

    const Answer issued =
        keep("POST", "/v1/keys", api.Call("POST", "/v1/keys", api.Kiosk, Key208, Idempotent("k")));
    ASSERT_EQ(issued.Status, 201) << issued.Body;
    EXPECT_EQ(SqlRows(desk.Database(), "select Request, Outcome from T_IssueIntent"),
              (Rows{{"HTTP POST /v1/keys from kiosk", "已写卡"}}));

    // The encoder unplugged: the card is not at fault, the encoder is.
    ASSERT_EQ(desk.Sim({"detach"}).Status, 0);
    const Answer silent = keep("GET", "/v1/encoders/{encoder}/card",
                               api.Call("GET", "/v1/encoders/1/card", api.Kiosk));
    EXPECT_EQ(silent.Status, 503) << silent.Body;
    EXPECT_EQ(silent.Json()["type"], "https://keyvane.invalid/problems/encoder-silent");
    ASSERT_EQ(desk.Sim({"attach"}).Status, 0);

    EXPECT_EQ(api.Call("GET", "/v1/encoders/1/bogus", api.Kiosk).Status, 404);
    EXPECT_EQ(api.Call("POST", "/v1/rooms/208/bogus", api.Kiosk).Status, 404);
    const std::string metrics = api.Call("GET", "/metrics", "").Body;
    EXPECT_NE(metrics.find(
                  "keyvane_requests_total{interface=\"http\",kind=\"other\",outcome=\"404\"} 2\n"),
              std::string::npos)
        << metrics;
    for (const char* kind : {"read", "erase", "checkout"})
        EXPECT_EQ(metrics.find(std::string("kind=\"") + kind + "\",outcome=\"404\""),
                  std::string::npos)
            << kind << metrics;

    TempDir work;
    WriteFile(work.File("openapi.json"), ReadFile(KEYVANE_OPENAPI_DOCUMENT));
    std::string lines;
    for (const json& a : answers)
        lines += a.dump() + "\n";
    WriteFile(work.File("answers.jsonl"), lines);
    const RunResult checked =
        desk.Run("/usr/bin/python3", {KEYVANE_HTTP_TESTS_DIR "/check_openapi.py",
                                      work.File("openapi.json"), work.File("answers.jsonl")});
    EXPECT_EQ(checked.Status, 0) << checked.Out << checked.Err;
}

// What a client sends never writes a line of its own making, and what one
// client makes the log write is bounded, the encoder's lines on the API's
// thread for the encoder included.
TEST(HttpDaemonTest, TheLogTakesNoForgedLineAndBoundsEachClient) {
    ApiDesk api(false);
    DaemonHome& desk = api.Desk();
    const std::string forged = "2026-12-18 09:00:00 发卡成功,卡号为:9999";
    for (const char* field : {"building", "floor"}) {
        json body = json::parse(Key208);
        body["room"] = {{"building", "00"}, {"floor", "02"}, {"room", "0208"}};
        body["room"][field] = std::string("02\r\n") + forged;
        api.Call("POST", "/v1/keys", api.Kiosk, body.dump(), Idempotent(std::string("f-") + field));
    }
    for (const std::string& entry : LogEntries(desk.LogPath()))
        EXPECT_FALSE(entry.starts_with("发卡成功,卡号为:9999")) << entry;
    EXPECT_NE(desk.LogText().find("02#13#10" + forged), std::string::npos) << desk.LogText();

    // Reads on one connection from 127.0.0.2: six lines of the encoder
    // each, on the API's thread for the encoder; after the log's first 200,
    // at most twenty a second written, the rest counted.
    constexpr int Reads = 100;
    std::vector<std::string> args = {"-sS", "--interface", "127.0.0.2", "-H",
                                     "Authorization: Bearer " + api.Kiosk};
    for (int i = 0; i < Reads; ++i)
        args.push_back("http://127.0.0.1:" + std::to_string(api.Port()) + "/v1/encoders/1/card");
    const std::size_t before = desk.LogText().size();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(desk.Run("/usr/bin/curl", args).Status, 0);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string counted = "来自 HTTP客户端 127.0.0.2 的日志行过多（每秒至多 20 行），另有 ";
    std::size_t written = 0, held = 0;
    const auto tally = [&] {
        const std::string log = desk.LogText().substr(before);
        held = 0;
        for (std::size_t at = log.find(counted); at != std::string::npos;
             at = log.find(counted, at + 1))
            held += std::stoul(log.substr(at + counted.size()));
        written = CountOf(log, " 发卡器读卡成功！\r\n") + CountOf(log, " 读卡：s=") +
                  CountOf(log, " 卡片信息:") + CountOf(log, " cardHexStr=") +
                  CountOf(log, " 读卡：房间号=") + CountOf(log, " 读卡成功,卡号为:");
        return written + held == 6u * Reads;
    };
    // The last second's count comes once that second is over.
    EXPECT_TRUE(Eventually(tally, std::chrono::seconds(30)))
        << written << " written, " << held << " counted";
    EXPECT_GT(held, 0u);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    EXPECT_LE(written, 200u + 20u * static_cast<std::size_t>(seconds + 2))
        << "in " << seconds << " s";
}

TEST(HttpDaemonTest, ABusyEncoderAnswersAtOnceAndAStopLetsTheRequestInItFinish) {
    ApiDesk api(false);
    DaemonHome& desk = api.Desk();
    std::optional<EncoderHold> hold(std::in_place, desk.File("encoder.state"));
    auto inEncoder = api.Begin("POST", "/v1/keys", api.Kiosk, Key208, Idempotent("k-7"));
    ASSERT_TRUE(Eventually([&] {
        return CountOf(desk.LogText(), "HTTP kiosk: issue room 00020208 "
                                       "on encoder 1") == 1;
    }));
    // While it is in the encoder, the next request for it is turned away.
    ASSERT_TRUE(Eventually([&] {
        const Answer busy = api.Call("GET", "/v1/encoders/1/card", api.Kiosk);
        return busy.Status == 409 && busy.Header("retry-after") == "1";
    }));
    // So is the same key's retry, and nothing runs twice.
    EXPECT_EQ(api.Call("POST", "/v1/keys", api.Kiosk, Key208, Idempotent("k-7")).Status, 409);

    // Stopping: new requests get 503; the one in the encoder finishes.
    desk.Terminate();
    ASSERT_TRUE(Eventually(
        [&] { return api.Call("GET", "/v1/encoders/1/card", api.Kiosk).Status == 503; }));
    hold.reset();
    const Answer finished = api.Finish(inEncoder);
    EXPECT_EQ(finished.Status, 201) << finished.Body;
    EXPECT_EQ(desk.WaitForExit(), 0) << desk.DaemonErr();
    EXPECT_EQ(SqlRows(desk.Database(), "select count(*) from T_IssueCardRecord"), (Rows{{"1"}}));
}

} // namespace
} // namespace keyvane::test

namespace keyvane::test {
namespace {

TEST(HttpDaemonTest, StatusMetricsAndTheDocumentHoldTrue) {
    ApiDesk api(false);
    std::vector<json> answers;
    const auto keep = [&](const std::string& method, const std::string& route, const Answer& a) {
        answers.push_back(Recorded(method, route, a));
        return a;
    };
    const Answer issued = keep("POST", "/v1/keys",
                               api.Call("POST", "/v1/keys", api.Kiosk, Key208, Idempotent("k-9")));
    ASSERT_EQ(issued.Status, 201) << issued.Body;
    keep("GET", "/v1/encoders/{encoder}/card", api.Call("GET", "/v1/encoders/1/card", api.Kiosk));
    keep("POST", "/v1/encoders/{encoder}/erase",
         api.Call("POST", "/v1/encoders/1/erase", api.Kiosk));
    keep("POST", "/v1/rooms/{room}/checkout",
         api.Call("POST", "/v1/rooms/208/checkout", api.Kiosk));
    keep("POST", "/v1/keys", api.Call("POST", "/v1/keys", "", Key208, Idempotent("k-10")));
    keep("POST", "/v1/keys", api.Call("POST", "/v1/keys", api.Kiosk, "{", Idempotent("k-10")));
    keep("GET", "/v1/encoders/{encoder}/card", api.Call("GET", "/v1/encoders/9/card", api.Kiosk));
    keep("GET", "/v1/status", api.Call("GET", "/v1/status", api.Kiosk));

    const Answer status = keep("GET", "/v1/status", api.Call("GET", "/v1/status", api.Monitor));
    ASSERT_EQ(status.Status, 200) << status.Body;
    const json s = status.Json();
    EXPECT_EQ(s["encoder"], (json{{"number", 1}, {"present", true}, {"busy", false}}));
    EXPECT_EQ(s["store"], (json{{"kind", "sqlite"}, {"online", true}, {"outboxDepth", 0}}));
    EXPECT_EQ(
        s["fias"],
        (json{{"role", "none"}, {"running", false}, {"state", "none"}, {"since", s["upSince"]}}));
    EXPECT_EQ(s["desks"], json::array());

    // The document served is the one in the repository, and the answers hold to it.
    const Answer document = api.Call("GET", "/v1/openapi.json", "");
    ASSERT_EQ(document.Status, 200);
    EXPECT_EQ(json::parse(document.Body), json::parse(ReadFile(KEYVANE_OPENAPI_DOCUMENT)));
    TempDir work;
    WriteFile(work.File("openapi.json"), document.Body);
    std::string lines;
    for (const json& a : answers)
        lines += a.dump() + "\n";
    WriteFile(work.File("answers.jsonl"), lines);
    const RunResult checked =
        api.Desk().Run("/usr/bin/python3", {KEYVANE_HTTP_TESTS_DIR "/check_openapi.py",
                                            work.File("openapi.json"), work.File("answers.jsonl")});
    EXPECT_EQ(checked.Status, 0) << checked.Out << checked.Err;
    EXPECT_NE(checked.Out.find(std::to_string(answers.size()) + " answers checked"),
              std::string::npos)
        << checked.Out;

    // The metrics: from loopback without a token, in a text promtool takes.
    EXPECT_EQ(api.Call("GET", "/metrics", api.Kiosk).Status, 403);
    const Answer metrics = api.Call("GET", "/metrics", "");
    ASSERT_EQ(metrics.Status, 200);
    EXPECT_TRUE(metrics.Header("content-type").starts_with("text/plain; version=0.0.4"));
    for (const char* line :
         {"keyvane_requests_total{interface=\"http\",kind=\"issue\",outcome=\"201\"} 1\n",
          "keyvane_requests_total{interface=\"http\",kind=\"issue\",outcome=\"401\"} 1\n",
          "keyvane_cards_issued_total{interface=\"http\"} 1\n",
          "keyvane_cards_issued_total{interface=\"xml\"} 0\n",
          "keyvane_encoder_call_seconds_count{operation=\"issue\"} 1\n",
          "keyvane_encoder_call_seconds_count{operation=\"read\"} 1\n",
          "keyvane_encoder_call_seconds_count{operation=\"erase\"} 1\n", "keyvane_fias_link_up 0\n",
          "keyvane_fias_link_state{state=\"none\"} 1\n", "keyvane_outbox_depth 0\n"})
        EXPECT_NE(metrics.Body.find(line), std::string::npos) << line << metrics.Body;
    WriteFile(work.File("metrics.txt"), metrics.Body);
    const RunResult promtool = api.Desk().Run(
        "/bin/sh", {"-c", "/usr/bin/promtool check metrics < " + work.File("metrics.txt")});
    EXPECT_EQ(promtool.Status, 0) << promtool.Out << promtool.Err;
}

TEST(HttpDaemonTest, TheStatusPageInHeadlessChromium) {
    ApiDesk api(false);
    ASSERT_EQ(api.Call("POST", "/v1/keys", api.Kiosk, Key208, Idempotent("k-11")).Status, 201);
    ASSERT_EQ(api.Call("GET", "/v1/encoders/1/card", api.Kiosk).Status, 200);

    // The screenshot stays in the build tree for a person to look at.
    const std::string out = KEYVANE_HTTP_ARTEFACTS;
    std::filesystem::create_directories(out);
    const RunResult browsed =
        api.Desk().Run("/usr/bin/python3",
                       {KEYVANE_HTTP_TESTS_DIR "/status_page.py",
                        "http://127.0.0.1:" + std::to_string(api.Port()) + "/", api.Monitor, out});
    ASSERT_EQ(browsed.Status, 0) << browsed.Out << browsed.Err;

    const std::string dom = ReadFile(out + "/dom.html");
    for (const char* seen :
         {"门锁接口状态", "keyvane status", "id=\"operations\"", "kiosk", "/v1/keys",
          "/v1/encoders/1/card", "id=\"cards-chart\"", "http-equiv=\"refresh\"", "空闲", "sqlite",
          "id=\"link-state\">未配置 <small>none</small>",
          "id=\"outbox-depth\"><span class=\"ok\">0</span> 条"})
        EXPECT_NE(dom.find(seen), std::string::npos) << seen;
    // Without a link, none since the start.
    const json status = api.Call("GET", "/v1/status", api.Monitor).Json();
    EXPECT_NE(dom.find("id=\"link-since\">" + status["upSince"].get<std::string>() + "<"),
              std::string::npos)
        << status;
    EXPECT_EQ(dom.find("<script"), std::string::npos) << "no script on the page";
    EXPECT_EQ(CountOf(dom, "data-cards=\"1\""), 1u) << "one card this hour";
    EXPECT_EQ(dom.find("id=\"token\""), std::string::npos) << "past the login form";

    // The token is kept in a cookie no script reads, sent to this site only.
    const json cookies = json::parse(ReadFile(out + "/cookies.json"));
    EXPECT_EQ(cookies["script"], "");
    ASSERT_EQ(cookies["browser"].size(), 1u) << cookies;
    const json& cookie = cookies["browser"][0];
    EXPECT_EQ(cookie["name"], "kv_token");
    EXPECT_EQ(cookie["httpOnly"], true);
    EXPECT_EQ(cookie["sameSite"], "Strict");
    EXPECT_EQ(cookie["secure"], false) << "plain HTTP on loopback";
    EXPECT_GT(ReadFile(out + "/status-page.png").size(), 1000u);
}

} // namespace
} // namespace keyvane::test

namespace keyvane::test {
namespace {

// The metrics' text once every line of `lines` is in it (the XML server
// counts a request after its reply has gone), or as it last stood.
std::string MetricsWith(ApiDesk& api, const std::vector<std::string>& lines) {
    std::string text;
    Eventually([&] {
        text = api.Call("GET", "/metrics", "").Body;
        for (const std::string& line : lines)
            if (text.find(line) == std::string::npos)
                return false;
        return true;
    });
    return text;
}

void ExpectPromtoolTakes(ApiDesk& api, const std::string& text) {
    TempDir work;
    WriteFile(work.File("metrics.txt"), text);
    const RunResult promtool = api.Desk().Run(
        "/bin/sh", {"-c", "/usr/bin/promtool check metrics < " + work.File("metrics.txt")});
    EXPECT_EQ(promtool.Status, 0) << promtool.Out << promtool.Err;
}

std::string Requests(const std::string& where, const std::string& kind, const std::string& outcome,
                     int count) {
    return "keyvane_requests_total{interface=\"" + where + "\",kind=\"" + kind + "\",outcome=\"" +
           outcome + "\"} " + std::to_string(count) + "\n";
}

TEST(HttpDaemonTest, TheDeskFiguresCountTheRequestsOfEveryInterface) {
    // The lock side listens, so that a start moved to other ports (see
    // DaemonHome::Start) leaves the PMS no connection of a desk gone.
    ApiDesk api(false, {},
                "[FiasOption]\r\nListenPort=" + std::to_string(FreePort()) +
                    "\r\nPmsAllowed=127.0.0.1\r\n");
    DaemonHome& desk = api.Desk();
    const auto link = [&] { return api.Call("GET", "/v1/status", api.Monitor).Json()["fias"]; };
    const json waiting = link();
    EXPECT_EQ(waiting["role"], "listening");
    EXPECT_EQ(waiting["state"], "waiting");
    EXPECT_EQ(waiting["running"], false);

    PmsEnd pms;
    pms.Connect(desk.FiasListenPort());
    pms.Handshake();
    json linked;
    ASSERT_TRUE(Eventually([&] {
        linked = link();
        return linked["state"] == "connected";
    })) << linked;
    EXPECT_EQ(linked["running"], true);
    EXPECT_GE(linked["since"].get<std::string>(), waiting["since"].get<std::string>());

    // The XML port: a card written, read and erased, and a request that is not one.
    ASSERT_EQ(desk.Client(ClientIssueArgs("03", "0301")).Status, 0);
    ASSERT_EQ(desk.Client({"read"}).Status, 0);
    ASSERT_EQ(desk.Client({"erase"}).Status, 0);
    Exchange(desk.Port(), WithZero("<<not a request"), std::chrono::seconds(10));
    // The link: a card written and read, a check-out, and two refused.
    EXPECT_EQ(RecordField(pms.Ask("KR|KC1|WS7|RN208|KTN|GD301218|DT11:30|G#4711|"), "AS"), "OK");
    EXPECT_EQ(RecordField(pms.Ask("KZ|KC1|WS7|"), "AS"), "OK");
    EXPECT_EQ(RecordField(pms.Ask("KD|KC1|WS7|RN208|G#4711|"), "AS"), "OK");
    EXPECT_EQ(RecordField(pms.Ask("KR|KC1|WS7|RNA-1|KTN|GD301218|"), "AS"), "NG");
    EXPECT_EQ(RecordField(pms.Ask("KR|KC5|WS7|RN208|KTN|GD301218|"), "AS"), "NG");
    // The API: a card written, read and erased, and one without a token.
    ASSERT_EQ(api.Call("POST", "/v1/keys", api.Kiosk, Key208, Idempotent("k-20")).Status, 201);
    ASSERT_EQ(api.Call("GET", "/v1/encoders/1/card", api.Kiosk).Status, 200);
    ASSERT_EQ(api.Call("POST", "/v1/encoders/1/erase", api.Kiosk).Status, 200);
    ASSERT_EQ(api.Call("POST", "/v1/keys", "", Key208, Idempotent("k-21")).Status, 401);

    const std::vector<std::string> expected = {
        Requests("xml", "IssueCard", "200", 1),
        Requests("xml", "ReadCard", "200", 1),
        Requests("xml", "EraseCard", "200", 1),
        Requests("xml", "other", "none", 1),
        Requests("fias", "KR", "OK", 1),
        Requests("fias", "KZ", "OK", 1),
        Requests("fias", "KD", "OK", 1),
        Requests("fias", "KR", "NG", 2),
        Requests("http", "issue", "201", 1),
        Requests("http", "issue", "401", 1),
        Requests("http", "read", "200", 1),
        Requests("http", "erase", "200", 1),
        "keyvane_cards_issued_total{interface=\"xml\"} 1\n",
        "keyvane_cards_issued_total{interface=\"fias\"} 1\n",
        "keyvane_cards_issued_total{interface=\"http\"} 1\n",
        // Every call into this desk's encoder, whichever way it came.
        "keyvane_encoder_call_seconds_count{operation=\"issue\"} 3\n",
        "keyvane_encoder_call_seconds_bucket{operation=\"issue\",le=\"+Inf\"} 3\n",
        "keyvane_encoder_call_seconds_count{operation=\"read\"} 3\n",
        "keyvane_encoder_call_seconds_count{operation=\"erase\"} 2\n",
        "keyvane_fias_link_up 1\n",
        "keyvane_fias_link_state{state=\"connected\"} 1\n",
        "keyvane_fias_link_state{state=\"waiting\"} 0\n",
        "keyvane_outbox_depth 0\n",
    };
    const std::string metrics = MetricsWith(api, expected);
    for (const std::string& line : expected)
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    // No client's text in a label: the request that was not one is "other".
    EXPECT_EQ(metrics.find("not a request"), std::string::npos);
    ExpectPromtoolTakes(api, metrics);

    // The PMS goes: the link waits for it again, since then.
    pms.Drop();
    json dropped;
    ASSERT_TRUE(Eventually([&] {
        dropped = link();
        return dropped["state"] != "connected";
    })) << dropped;
    EXPECT_EQ(dropped["state"], "waiting");
    EXPECT_EQ(dropped["running"], false);
    EXPECT_GE(dropped["since"].get<std::string>(), linked["since"].get<std::string>());
    const std::string down = MetricsWith(api, {"keyvane_fias_link_up 0\n"});
    for (const char* line :
         {"keyvane_fias_link_up 0\n", "keyvane_fias_link_state{state=\"connected\"} 0\n",
          "keyvane_fias_link_state{state=\"waiting\"} 1\n"})
        EXPECT_NE(down.find(line), std::string::npos) << line << down;

    // The status, with its link and outbox, holds to the document.
    const Answer status = api.Call("GET", "/v1/status", api.Monitor);
    TempDir work;
    WriteFile(work.File("answers.jsonl"), Recorded("GET", "/v1/status", status).dump() + "\n");
    const RunResult checked =
        desk.Run("/usr/bin/python3", {KEYVANE_HTTP_TESTS_DIR "/check_openapi.py",
                                      KEYVANE_OPENAPI_DOCUMENT, work.File("answers.jsonl")});
    EXPECT_EQ(checked.Status, 0) << checked.Out << checked.Err;
}

TEST(HttpDaemonTest, TheOutboxDepthWhileTheSharedStoreIsAway) {
    PostgresServer server;
    ApiDesk api(false, DaemonHome::Settings{
                           .OptionLines = "RecordStore=" + server.CreateDatabase("desk") + "\r\n"});
    DaemonHome& desk = api.Desk();
    const auto store = [&] { return api.Call("GET", "/v1/status", api.Monitor).Json()["store"]; };
    json s;
    ASSERT_TRUE(Eventually([&] {
        s = store();
        return s["online"] == true;
    })) << s;
    EXPECT_EQ(s, (json{{"kind", "postgresql"}, {"online", true}, {"outboxDepth", 0}}));

    // Away: the card is written, its records wait in the outbox.
    server.Stop();
    ASSERT_EQ(desk.Client(ClientIssueArgs("03", "0301")).Status, 0);
    ASSERT_TRUE(Eventually([&] {
        s = store();
        return s["online"] == false && s["outboxDepth"].is_number() && s["outboxDepth"] > 0;
    })) << s;
    const std::int64_t depth = s["outboxDepth"];
    const std::string metrics =
        MetricsWith(api, {"keyvane_outbox_depth " + std::to_string(depth) + "\n"});
    EXPECT_NE(metrics.find("keyvane_outbox_depth " + std::to_string(depth) + "\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("keyvane_record_store_online 0\n"), std::string::npos) << metrics;
    ExpectPromtoolTakes(api, metrics);

    // Back: as many records delivered as the outbox held, and it is empty.
    server.Start();
    ASSERT_TRUE(Eventually([&] {
        s = store();
        return s["online"] == true && s["outboxDepth"] == 0;
    })) << s;
    EXPECT_EQ(CountOf(desk.LogText(), "暂存记录已送达共享记录库: " + std::to_string(depth) + "条"),
              1u)
        << desk.LogText();
}

} // namespace
} // namespace keyvane::test
