/*
 * Measures the door-lock XML port against the HTTP API on one desk, first over plain HTTP and then
 * over HTTPS. It makes a self-signed certificate with openssl and an API token with
 * keyvane-client, and gives up with a message if either fails. For each transport it rewrites
 * Option.ini with an [HttpOption] section, starts the desk, warms both sides, and then drives
 * IssueCard against POST and ReadCard against GET at 1 and 16 clients through Drive. One atomic
 * serial numbers the issues of both sides and all threads, so their numbers stay distinct. Busy
 * and failure counts are gathered in a text that is printed after the table.
 */
#include "ApiScenario.h"

#include "BenchDesk.h"
#include "BenchTable.h"
#include "client/ApiClient.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

#include <atomic>
#include <cstdio>
#include <memory>

namespace keyvane::bench {

using namespace std::chrono_literals;

void ApiRows(const BenchRun& run) {
    test::DaemonHome desk(DeskSettings(true));
    // The Option.ini as DaemonHome wrote it; each pass writes the file again from this copy, so
    // the HTTPS pass does not keep the HTTP pass's [HttpOption] section.
    const std::string ini = desk.File("Option.ini"), settings = test::ReadFile(ini);
    const std::string cert = desk.File("cert.pem"), key = desk.File("key.pem");
    if (desk.Run("/usr/bin/openssl",
                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1"})
            .Status != 0) {
        std::printf("\nNo API rows: openssl could not make a certificate.\n");
        return;
    }
    const test::RunResult made = desk.Run("keyvane-client", {"token", "add", "bench", "--scopes",
                                                             "keys,read", "--home", desk.Home()});
    // The token is the first line of the client's output; a non-zero status, or a line without the
    // kv_ prefix, ends the scenario before any table.
    const std::string token = made.Out.substr(0, made.Out.find('\n'));
    if (made.Status != 0 || !token.starts_with("kv_")) {
        std::printf("\nNo API rows: keyvane-client made no token.\n");
        return;
    }

    std::printf("\n");
    TableHead("XML | API, clients (XML: a connection each)", "XML", "API");
    std::string counts;
    // n = 3 * serial + 1 gives 1, 4, 7, and so on, so n % 3 is never 0 and IssueRequest always
    // asks for a new card rather than a copy; serial 0 gives n 1 and room 1001.
    std::atomic<int> serial{0};
    for (const bool tls : {false, true}) {
        // Each pass takes a fresh free port for the API.
        const std::uint16_t apiPort = test::FreePort();
        test::WriteFile(
            ini, settings + "[HttpOption]\r\nListen=127.0.0.1:" + std::to_string(apiPort) + "\r\n" +
                     (tls ? "CertificateFile=" + cert + "\r\nKeyFile=" + key + "\r\n" : ""));
        desk.Start();
        // The API's port is waited on separately from the XML port; if it never accepts, the
        // daemon's error output is printed and the scenario ends midway through the table.
        if (!test::Eventually([&] { return test::Accepts(apiPort); })) {
            std::printf("\nThe API does not listen: %s\n", desk.DaemonErr().c_str());
            return;
        }
        const std::uint16_t port = desk.Port();
        ApiClient::Settings api;
        api.Url = (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(apiPort);
        api.Token = token;
        // Over HTTPS the self-signed certificate is its own CA, so it is the file that verifies
        // the server; over HTTP no CA file is set.
        api.CaCertFile = tls ? cert : "";
        api.Timeout = 30s;

        // Returns a makeWorker for Drive; each round trip opens a connection of its own and is
        // Done only when the reply carries result code 200.
        const auto xml = [&](bool issue) {
            return [&, issue](int) {
                return Worker([&, issue] {
                    const std::string reply =
                        XmlRoundTrip(port, issue ? IssueRequest(3 * serial++ + 1) : ReadRequest());
                    return reply.find("<ResultCode>200</ResultCode>") != std::string::npos
                               ? Outcome::Done
                               : Outcome::Failed;
                });
            };
        };
        // Each client gets its own ApiClient, held by a shared_ptr that the Worker copies. The
        // openapi.json GET runs while Drive builds the workers, before its clock starts, so
        // connecting and the TLS handshake stay out of the timings.
        const auto http = [&](bool issue) {
            return [&, issue](int) {
                auto client = std::make_shared<ApiClient>(api);
                try {
                    client->Get("/v1/openapi.json"); // the connection, and TLS's handshake
                } catch (const ApiClientError&) {
                    // counted in the load
                }
                return Worker([&, issue, client] {
                    try {
                        ApiAnswer a;
                        if (issue) {
                            const int n = 3 * serial++ + 1;
                            // The room is 1000 + n % 50 and the register id is "A" + n, apart from
                            // the XML side's "B" ids; n 4 gives room 1004 and A4.
                            const std::string body =
                                R"({"encoder": 1, "room": {"building": "00", "floor": "02", "room": ")" +
                                std::to_string(1000 + n % 50) +
                                R"("}, "checkIn": "2024-05-01T14:00:00", "checkOut": "2030-05-03T12:00:00", "guest": "Bench", "registerId": "A)" +
                                std::to_string(n) + R"("})";
                            // A new idempotency key for each POST, so no request is taken for a
                            // retry of an earlier one.
                            a = client->Post(
                                "/v1/keys", body,
                                {"Idempotency-Key: " + ApiClient::NewIdempotencyKey()});
                        } else {
                            a = client->Get("/v1/encoders/1/card");
                        }
                        // 409 counts as busy and is not timed; any other status that is not Ok, or
                        // a thrown client error, is a failure.
                        return a.Ok()            ? Outcome::Done
                               : a.Status == 409 ? Outcome::Busy
                                                 : Outcome::Failed;
                    } catch (const ApiClientError&) {
                        return Outcome::Failed;
                    }
                });
            };
        };
        // A guest card on the encoder for the reads, and both sides warm.
        Drive(1, 300ms, xml(true));
        Drive(1, 300ms, http(true));
        Drive(1, 300ms, xml(false));
        Drive(1, 300ms, http(false));
        for (const bool issue : {true, false})
            for (const int clients : {1, 16}) {
                // The XML and API loads run one after the other with the same client count, so
                // neither competes with the other for the encoder.
                const Stats x = Drive(clients, run.Duration, xml(issue));
                const Stats a = Drive(clients, run.Duration, http(issue));
                const std::string what =
                    std::string(issue ? "IssueCard | POST keys" : "ReadCard | GET card") +
                    (tls ? ", https, " : ", http, ") + std::to_string(clients);
                // Ratios are API over XML: above 1 the API is slower for median and p99, but
                // answers more for answered/s.
                Row(what + ": median", Figure(x.MedianMs, " ms"), Figure(a.MedianMs, " ms"),
                    Ratio(a.MedianMs / x.MedianMs), "");
                Row(what + ": p99", Figure(x.P99Ms, " ms"), Figure(a.P99Ms, " ms"),
                    Ratio(a.P99Ms / x.P99Ms), "");
                Row(what + ": answered/s", Figure(x.PerSecond), Figure(a.PerSecond),
                    Ratio(a.PerSecond / x.PerSecond), "");
                counts += "  " + what + ": XML failed " + std::to_string(x.Failures) +
                          "; API busy (409) " + std::to_string(a.Busy) + ", failed " +
                          std::to_string(a.Failures) + "\n";
            }
        // Stopped before the next pass rewrites Option.ini and starts the desk again.
        desk.Stop();
    }
    std::printf("\nNot timed above:\n%s", counts.c_str());
}

} // namespace keyvane::bench
