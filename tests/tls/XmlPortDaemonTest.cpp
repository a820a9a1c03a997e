// The XML port of a real keyvaned as the hotel's network sees it: a
// computer of the LAN (a network namespace) refused until AllowedClients
// names it, or served on purpose with "*"; TLS with client certificates,
// and a PMS that speaks only plain TCP through stunnel on its side; one
// address's requests bounded while the encoder is held.

#include "support/ChildProcess.h"
#include "support/DaemonHome.h"
#include "support/EncoderHold.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/LogFiles.h"
#include "support/LoopbackClient.h"
#include "support/NetNamespace.h"
#include "support/TestCertificates.h"
#include "support/TlsClient.h"
#include "support/WireTexts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

namespace keyvane::test {
namespace {

using namespace std::chrono_literals;

const std::string ReadRequest = "<DoorRequest type=\"ReadCard\"/>";
// The simulator's blank card: no card number to read. ReplyTo gives it
// without its zero byte.
const std::string ReadFailedText = ReplyText("500", "读卡失败", 0);
const std::string ReadFailed = WithZero(ReadFailedText);

const TestCertificates& Certificates() {
    static const TestCertificates certificates;
    return certificates;
}

std::string TlsLines(bool clientCa) {
    const TestCertificates& c = Certificates();
    return "TlsCertificateFile=" + c.Desk.Certificate + "\r\nTlsKeyFile=" + c.Desk.Key + "\r\n" +
           (clientCa ? "TlsClientCaFile=" + c.HotelCa.Certificate + "\r\n" : "");
}

TEST(XmlPortDaemonTest, AComputerOfTheLanIsServedOnlyWhenNamedOrOnPurpose) {
    if (const auto why = NetNamespace::Unavailable())
        GTEST_SKIP() << why->c_str();
    NetNamespace lan;
    const std::string pms = lan.PeerAddress();
    struct Case {
        std::string AllowedClients; // "-": none set
        bool Served;
        bool LoopbackServed;
        std::vector<std::string> Logged;
    };
    const std::string refused = "拒绝未授权的客户端连接: " + pms;
    const std::string hint =
        "如这是PMS，请在 Option.ini 的 [SysOption] 中设置 AllowedClients=" + pms +
        "（多个地址用逗号分隔）";
    const Case cases[] = {
        // The package ships no Option.ini that names anyone.
        {"-", false, true, {"AllowedClients: 未设置，只服务本机（回环地址）", refused, hint}},
        {"*",
         true,
         true,
         {"警告：AllowedClients=*"
          "，门锁接口对所有地址开放，能连到本机的任何人都能发卡；请改为只填PMS"
          "的地址"}},
        {pms, true, false, {"AllowedClients: " + pms + "/32"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.AllowedClients);
        DaemonHome desk(DaemonHome::Settings{
            .SysOptionLines =
                c.AllowedClients == "-" ? "" : "AllowedClients=" + c.AllowedClients + "\r\n"});
        desk.Start();
        const std::string reply =
            lan.Exchange(lan.HostAddress(), desk.Port(), WithZero(ReadRequest));
        EXPECT_EQ(reply, c.Served ? ReadFailed : "");
        EXPECT_EQ(ReplyTo(desk.Port(), ReadRequest), c.LoopbackServed ? ReadFailedText : "");
        EXPECT_EQ(desk.Stop(), 0);
        const std::string log = desk.LogText();
        for (const std::string& line : c.Logged)
            EXPECT_EQ(CountOf(log, line), 1u) << line << "\n" << log;
        if (!c.Served) {
            EXPECT_EQ(CountOf(log, "收到消息"), c.LoopbackServed ? 1u : 0u);
        }
    }
}

TEST(XmlPortDaemonTest, ListenAddressKeepsThePortOffTheLan) {
    if (const auto why = NetNamespace::Unavailable())
        GTEST_SKIP() << why->c_str();
    NetNamespace lan;
    DaemonHome desk(
        DaemonHome::Settings{.SysOptionLines = "AllowedClients=*\r\nListenAddress=127.0.0.1\r\n"});
    desk.Start();
    // Not even a connection: nothing listens on the LAN's side.
    EXPECT_FALSE(lan.Connect(lan.HostAddress(), desk.Port()).Valid());
    EXPECT_EQ(ReplyTo(desk.Port(), ReadRequest), ReadFailedText);
    EXPECT_EQ(desk.Stop(), 0);
    EXPECT_EQ(CountOf(desk.LogText(), "门锁接口只监听地址 127.0.0.1"), 1u);
}

TEST(XmlPortDaemonTest, TlsServesAClientCertificateOfTheCaAndRefusesOthers) {
    const TestCertificates& c = Certificates();
    DaemonHome desk(DaemonHome::Settings{.SysOptionLines = TlsLines(true)});
    desk.Start();
    const auto served = TlsExchange(desk.Port(), WithZero(ReadRequest),
                                    {c.Pms.Certificate, c.Pms.Key, c.HotelCa.Certificate});
    EXPECT_EQ(served.Error, "");
    EXPECT_EQ(served.Received, ReadFailed);
    const auto none =
        TlsExchange(desk.Port(), WithZero(ReadRequest), {"", "", c.HotelCa.Certificate});
    EXPECT_EQ(none.Received, "");
    // A plain request is never taken for one: a TLS alert at most.
    EXPECT_EQ(Exchange(desk.Port(), WithZero(ReadRequest)).Received.find("DoorResponse"),
              std::string::npos);
    EXPECT_EQ(desk.Stop(), 0);
    const std::string log = desk.LogText();
    EXPECT_EQ(CountOf(log, "门锁接口只接受TLS连接，客户端须出示 TlsClientCaFile 签发的证书"), 1u);
    EXPECT_EQ(CountOf(log, "TLS客户端 127.0.0.1，证书 CN=pms\r\n"), 1u) << log;
    EXPECT_EQ(
        CountOf(log, "拒绝TLS握手未通过的客户端连接: 127.0.0.1（it presented no certificate）"), 1u)
        << log;
    EXPECT_EQ(CountOf(log, "收到消息"), 1u);
}

// The PMS speaks only plain TCP: stunnel on its computer carries it into
// TLS with the PMS's certificate, as the set-up tells the hotel to.
TEST(XmlPortDaemonTest, APlainPmsThroughStunnelOnItsSide) {
    const TestCertificates& c = Certificates();
    if (::access("/usr/bin/stunnel4", X_OK) != 0)
        GTEST_SKIP() << "no stunnel4 (Debian's stunnel4) here";
    DaemonHome desk(DaemonHome::Settings{.SysOptionLines = TlsLines(true)});
    desk.Start();
    TempDir pmsSide;
    const auto stunnel = [&](const std::string& name, bool withCertificate) {
        const std::uint16_t port = FreePort();
        std::string conf =
            "foreground = yes\npid =\ndebug = info\n"
            "[" +
            name + "]\nclient = yes\naccept = 127.0.0.1:" + std::to_string(port) +
            "\nconnect = 127.0.0.1:" + std::to_string(desk.Port()) +
            "\nsslVersionMin = TLSv1.2\nverifyChain = yes\nCAfile = " + c.HotelCa.Certificate +
            "\ncheckHost = desk1\n";
        if (withCertificate)
            conf += "cert = " + c.Pms.Certificate + "\nkey = " + c.Pms.Key + "\n";
        WriteFile(pmsSide.File(name + ".conf"), conf);
        auto child = std::make_unique<Child>("/usr/bin/stunnel4",
                                             std::vector<std::string>{pmsSide.File(name + ".conf")},
                                             std::map<std::string, std::string>{}, pmsSide.Path());
        // Told by its own line: a trial connection would reach the desk.
        if (!Eventually(
                [&] {
                    return child->Err().find("Accepting new connections") != std::string::npos ||
                           !child->Running();
                },
                30s) ||
            !child->Running())
            throw std::runtime_error("stunnel does not start: " + child->Err());
        return std::make_pair(std::move(child), port);
    };
    {
        auto [child, port] = stunnel("pms", true);
        EXPECT_EQ(ReplyTo(port, ReadRequest), ReadFailedText) << child->Err();
        // A card cut through the tunnel.
        const std::string issued = ReplyTo(port, IssueXml(IssueValues()));
        EXPECT_EQ(Between(issued, "<ResultCode>", "</ResultCode>"), "200") << issued;
        EXPECT_EQ(desk.Encoder().Card, "card text");
        child->Signal(SIGTERM);
        child->Wait();
    }
    {
        // Without the PMS's certificate stunnel gets no further.
        auto [child, port] = stunnel("nocert", false);
        EXPECT_EQ(ReplyTo(port, ReadRequest), "");
        child->Signal(SIGTERM);
        child->Wait();
    }
    EXPECT_EQ(desk.Stop(), 0);
    const std::string log = desk.LogText();
    EXPECT_EQ(CountOf(log, "TLS客户端 127.0.0.1，证书 CN=pms"), 2u);
    EXPECT_EQ(
        CountOf(log, "拒绝TLS握手未通过的客户端连接: 127.0.0.1（it presented no certificate）"), 1u)
        << log;
}

TEST(XmlPortDaemonTest, OneAddressCannotHoldTheEncoderForOthers) {
    DaemonHome desk;
    desk.Start();
    std::vector<std::unique_ptr<LoopbackClient>> waiting;
    {
        EncoderHold held(desk.File("encoder.state"));
        for (int i = 0; i < 8; ++i) {
            waiting.push_back(std::make_unique<LoopbackClient>(desk.Port()));
            waiting.back()->Send(WithZero(ReadRequest));
        }
        ASSERT_TRUE(Eventually([&] { return CountOf(desk.LogText(), "执行操作->") == 8; }));
        // The ninth of this address gets its answer now, the encoder still held.
        LoopbackClient ninth(desk.Port());
        ninth.Send(WithZero(ReadRequest));
        EXPECT_EQ(ninth.ReadToClose(10s).Received, ReadFailed);
        // Another address still waits its turn.
        LoopbackClient other(desk.Port(), "127.0.0.2");
        other.Send(WithZero(ReadRequest));
        ASSERT_TRUE(Eventually([&] { return CountOf(desk.LogText(), "执行操作->") == 9; }));
        EXPECT_TRUE(other.QuietAndOpen());
        for (auto& client : waiting)
            EXPECT_TRUE(client->QuietAndOpen());
        held.Release();
        EXPECT_EQ(other.ReadToClose().Received, ReadFailed);
    }
    for (auto& client : waiting)
        EXPECT_EQ(client->ReadToClose().Received, ReadFailed);
    EXPECT_EQ(desk.Stop(), 0);
    EXPECT_EQ(
        CountOf(desk.LogText(), "同一地址已有 8 个请求在等发卡器，本请求立即答复失败: 127.0.0.1"),
        1u);
}

} // namespace
} // namespace keyvane::test
