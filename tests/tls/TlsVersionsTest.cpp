// Every TLS port of a real keyvaned (the XML port, the FIAS link's listen
// port, the HTTP API) takes TLS 1.2 and 1.3 with AEAD suites and refuses
// TLS 1.0, 1.1 and CBC suites, as openssl s_client finds; the same probes
// against a permissive openssl s_server show that each could succeed here.

#include "support/ChildProcess.h"
#include "support/DaemonHome.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/LogFiles.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace keyvane::test {
namespace {

using namespace std::chrono_literals;

struct Probe {
    const char* What;
    std::vector<std::string> Args;
    const char* Version; // accepted with this version; nullptr: refused
};

const Probe Probes[] = {
    {"TLS 1.0", {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, nullptr},
    {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, nullptr},
    {"TLS 1.2 with CBC and SHA-1",
     {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0"},
     nullptr},
    {"TLS 1.2 with CBC and SHA-384", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA384"}, nullptr},
    {"TLS 1.2 with AES-GCM", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, "TLSv1.2"},
    {"TLS 1.2 with ChaCha20-Poly1305",
     {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
     "TLSv1.2"},
    {"TLS 1.3", {"-tls1_3"}, "TLSv1.3"},
};

// The version a handshake came to; empty when there was none.
std::string Handshake(const TestCertificates& c, const TempDir& scratch, std::uint16_t port,
                      const Probe& probe) {
    std::vector<std::string> args = {"s_client", "-brief",
                                     "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-cert",    c.Pms.Certificate,
                                     "-key",     c.Pms.Key,
                                     "-CAfile",  c.HotelCa.Certificate};
    args.insert(args.end(), probe.Args.begin(), probe.Args.end());
    Child client("/usr/bin/openssl", args, {}, scratch.Path());
    const RunResult r = client.Finish(60s);
    const std::string all = r.Out + r.Err;
    if (all.find("CONNECTION ESTABLISHED") == std::string::npos)
        return {};
    const std::string key = "Protocol version: ";
    const std::size_t at = all.find(key);
    return at == std::string::npos
               ? "?"
               : all.substr(at + key.size(), all.find('\n', at) - at - key.size());
}

TEST(TlsVersionsTest, EveryTlsPortTakesTls12And13WithAeadOnly) {
    const TestCertificates c;
    TempDir scratch;
    const std::uint16_t api = FreePort();
    DaemonHome desk(DaemonHome::Settings{
        .SysOptionLines = "TlsCertificateFile=" + c.Desk.Certificate + "\r\nTlsKeyFile=" +
                          c.Desk.Key + "\r\nTlsClientCaFile=" + c.HotelCa.Certificate + "\r\n"});
    {
        const std::string ini = desk.File("Option.ini");
        WriteFile(ini, ReadFile(ini) + "[FiasOption]\r\nListenPort=" + std::to_string(FreePort()) +
                           "\r\nTls=1\r\nCertificateFile=" + c.Desk.Certificate +
                           "\r\nKeyFile=" + c.Desk.Key + "\r\nPmsCaFile=" + c.HotelCa.Certificate +
                           "\r\n[HttpOption]\r\nListen=127.0.0.1:" + std::to_string(api) +
                           "\r\nCertificateFile=" + c.Desk.Certificate +
                           "\r\nKeyFile=" + c.Desk.Key + "\r\n");
    }
    desk.Start();
    ASSERT_TRUE(Eventually([&] { return Accepts(api); }));

    // The same probes against a server that takes them all.
    const std::uint16_t open = FreePort();
    Child control("/usr/bin/openssl",
                  {"s_server", "-quiet", "-accept", std::to_string(open), "-cert",
                   c.Desk.Certificate, "-key", c.Desk.Key, "-cipher", "ALL:@SECLEVEL=0"},
                  {}, scratch.Path());
    ASSERT_TRUE(Eventually([&] { return Accepts(open) || !control.Running(); }, 30s));
    ASSERT_TRUE(control.Running()) << control.Err();

    const struct {
        const char* Name;
        std::uint16_t Port;
    } ports[] = {{"the XML port", desk.Port()},
                 {"the FIAS link", desk.FiasListenPort()},
                 {"the HTTP API", api}};
    for (const Probe& probe : Probes) {
        SCOPED_TRACE(probe.What);
        // A probe that this openssl cannot make says nothing about the ports.
        const std::string possible = Handshake(c, scratch, open, probe);
        ASSERT_NE(possible, "") << "openssl here cannot make the probe at all";
        for (const auto& port : ports) {
            SCOPED_TRACE(port.Name);
            EXPECT_EQ(Handshake(c, scratch, port.Port, probe), probe.Version ? probe.Version : "");
        }
    }
    control.Signal(SIGTERM);
    control.Wait();
    EXPECT_EQ(desk.Stop(), 0);
    // The refusals are the ports' own, and said.
    EXPECT_NE(CountOf(desk.LogText(), "拒绝TLS握手未通过的客户端连接: 127.0.0.1（it offered no"),
              0u)
        << desk.LogText();
    EXPECT_NE(CountOf(desk.LogText(), "FIAS link: the peer at 127.0.0.1 refused in the TLS "
                                      "handshake: it offered no"),
              0u);
}

} // namespace
} // namespace keyvane::test
