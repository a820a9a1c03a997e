#include "server/DoorlockServer.h"

#include "server/MessageSink.h"

#include "ServerTestEnv.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/LoopbackClient.h"
#include "support/WireTexts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace keyvane::test {
namespace {

constexpr const char* StartLine = "门锁接口监听服务器已经启动...";
constexpr const char* StopLine = "接口监听服务器已经停止。";

class RecordingSink : public MessageSink {
  public:
    void AddLine(const std::string& line) override { Lines.push_back(line); }
    std::vector<std::string> Lines;
};

const std::string ExampleIssue =
    "<DoorRequest type=\"IssueCard\"><RequestID>17</RequestID><RegisterId>R0001</RegisterId>"
    "<Building>00</Building><Floor>02</Floor><Room>0208</Room><Guest>Test Guest</Guest>"
    "<InDate>2024-05-01</InDate><InTime>14:00:00</InTime><OutDate>2024-05-03</OutDate>"
    "<OutTime>12:00:00</OutTime><Copy>False</Copy></DoorRequest>";

const std::string ReadRequest = "<DoorRequest type=\"ReadCard\"/>";

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override { env.SysOption.DoorlockPortNo = FreePort(); }

    void Start(std::chrono::milliseconds stopWait = DoorlockServer::DefaultStopWait) {
        server = std::make_unique<DoorlockServer>(env.Context, stopWait);
        server->StartServer(sink);
        ASSERT_TRUE(server->Active());
        ASSERT_NE(server->Port(), 0);
    }
    WireResult Exchange(std::string_view bytes) {
        LoopbackClient client(server->Port());
        EXPECT_TRUE(client.Connected());
        client.Send(bytes);
        return client.ReadToClose();
    }

    ServerTestEnv env;
    RecordingSink sink;
    std::unique_ptr<DoorlockServer> server; // goes before env
};

TEST_F(ServerTest, RepliesWithExactBytesAndCloses) {
    Start();
    const auto issue = Exchange(WithZero(ExampleIssue));
    EXPECT_EQ(issue.Received, WithZero(IssueOkReply(4660)));
    EXPECT_EQ(issue.Received.size(), 145u);
    // The client kept its end open; the server closed the connection.
    EXPECT_TRUE(issue.Closed);

    env.Device.ReadResult = false;
    const auto read = Exchange(WithZero(ReadRequest));
    EXPECT_EQ(read.Received, WithZero(ReplyText("500", "读卡失败", 0)));
    EXPECT_TRUE(read.Closed);

    const auto erase = Exchange(WithZero("<DoorRequest type=\"EraseCard\"/>"));
    EXPECT_EQ(erase.Received, WithZero(EraseOkReply()));
    EXPECT_EQ(sink.Lines, (std::vector<std::string>{StartLine}));
}

TEST_F(ServerTest, FramingEdgesThatAreServed) {
    Start();
    std::string padded = ReadRequest;
    padded.resize(16384, ' ');
    const std::string cases[] = {
        WithZero(padded),                                                   // exactly 16384
        WithZero(ReadRequest) + "<DoorRequest type=\"EraseCard\"/>" + '\0', // bytes past the zero
        WithZero("<DoorRequest\r\n type=\"ReadCard\">\r\n<a>\n</a></DoorRequest>\r\n"),
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 40));
        const int readsBefore = env.Device.Reads();
        const auto r = Exchange(bytes);
        EXPECT_EQ(r.Received, WithZero(ReadOkReply(4660)));
        EXPECT_TRUE(r.Closed);
        EXPECT_EQ(env.Device.Reads(), readsBefore + 1);
    }
    EXPECT_EQ(env.Device.Erases(), 0);

    // A request that trickles in byte by byte.
    LoopbackClient client(server->Port());
    for (char c : WithZero(ReadRequest))
        client.Send(std::string_view(&c, 1));
    EXPECT_EQ(client.ReadToClose().Received, WithZero(ReadOkReply(4660)));
}

TEST_F(ServerTest, MalformedRequestsAreClosedWithoutReply) {
    std::string tenChildren = ExampleIssue;
    tenChildren.erase(tenChildren.find("<Copy>"), std::string("<Copy>False</Copy>").size());
    std::string badDate = ExampleIssue;
    badDate.replace(badDate.find("2024-05-03"), 10, "2024-05-32");
    std::string tooLateZero = ReadRequest;
    tooLateZero.resize(16385, ' ');
    struct Case {
        const char* Name;
        std::string Bytes;
        bool CloseFirst;
    };
    const Case cases[] = {
        {"closed before the zero byte", ReadRequest, true},
        {"16385 bytes without a zero byte", std::string(16385, 'a'), false},
        {"zero byte after byte 16384", WithZero(tooLateZero), false},
        {"not UTF-8", WithZero("<DoorRequest type=\"ReadCard\"><a>\xC4\xE3</a></DoorRequest>"),
         false},
        {"nothing but the zero byte", std::string(1, '\0'), false},
        {"plain text", WithZero("ReadCard"), false},
        {"broken markup", WithZero("<DoorRequest type=\"ReadCard\"><a></DoorRequest>"), false},
        {"IssueCard with ten children", WithZero(tenChildren), false},
        {"IssueCard with a bad date", WithZero(badDate), false},
        {"unrecognised kind", WithZero("<DoorRequest type=\"readcard\"/>"), false},
    };
    env.SysOption.UseNativeDoorlockDb = true;
    env.SysOption.SaveDoorlockRecord = true;
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        LoopbackClient client(server->Port());
        client.Send(c.Bytes);
        if (c.CloseFirst)
            client.ShutdownWrite();
        const auto r = client.ReadToClose();
        EXPECT_EQ(r.Received, "");
        EXPECT_TRUE(r.Closed);
    }
    EXPECT_EQ(env.Device.Calls(), 0);
    EXPECT_TRUE(env.Rows("select * from T_IssueCardRecord").empty());
    // The server goes on serving.
    EXPECT_EQ(Exchange(WithZero(ReadRequest)).Received, WithZero(ReadOkReply(4660)));
}

TEST_F(ServerTest, SilentClientDoesNotBlockOthers) {
    Start();
    LoopbackClient silent(server->Port());
    ASSERT_TRUE(silent.Connected());
    ASSERT_TRUE(Eventually([&] { return server->ConnectionCount() == 1; }));

    EXPECT_EQ(Exchange(WithZero(ReadRequest)).Received, WithZero(ReadOkReply(4660)));
    EXPECT_EQ(Exchange(WithZero(ExampleIssue)).Received, WithZero(IssueOkReply(4660)));
    EXPECT_TRUE(silent.QuietAndOpen());
    EXPECT_EQ(server->ConnectionCount(), 1u);

    // It is still served when it finally speaks.
    silent.Send(WithZero(ReadRequest));
    EXPECT_EQ(silent.ReadToClose().Received, WithZero(ReadOkReply(4660)));
}

TEST_F(ServerTest, ConcurrentRequestsTakeTurnsOnTheDevice) {
    env.Device.WorkTime = std::chrono::milliseconds(20);
    env.SysOption.UseNativeDoorlockDb = true;
    env.SysOption.SaveDoorlockRecord = true;
    Start();
    constexpr int Clients = 8;
    std::vector<std::string> replies(Clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < Clients; ++i)
        threads.emplace_back([&, i] {
            const std::string request = i % 4 == 3   ? "<DoorRequest type=\"EraseCard\"/>"
                                        : i % 4 == 2 ? ReadRequest
                                                     : ExampleIssue;
            replies[i] = Exchange(WithZero(request)).Received;
        });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < Clients; ++i)
        EXPECT_NE(replies[i].find("<ResultCode>200</ResultCode>"), std::string::npos) << i;
    EXPECT_EQ(env.Device.Calls(), Clients);
    EXPECT_FALSE(env.Device.Overlapped());
    EXPECT_EQ(env.Rows("select count(*) from T_IssueCardRecord"),
              (std::vector<std::vector<std::string>>{{"4"}}));

    // The double does notice calls that overlap when nothing keeps them apart.
    std::int64_t a = 0, b = 0;
    std::thread one([&] { env.Device.ReadCard(a); });
    std::thread two([&] { env.Device.ReadCard(b); });
    one.join();
    two.join();
    EXPECT_TRUE(env.Device.Overlapped());
}

TEST_F(ServerTest, PortInUseFailsWithTheBindError) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    env.SysOption.DoorlockPortNo = ntohs(addr.sin_port);

    server = std::make_unique<DoorlockServer>(env.Context);
    try {
        server->StartServer(sink);
        ADD_FAILURE() << "started on a port in use";
    } catch (const ServerError& e) {
        EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
    ::close(holder);
    EXPECT_FALSE(server->Active());
    EXPECT_EQ(sink.Lines, (std::vector<std::string>{StartLine}));
}

TEST_F(ServerTest, PortSettingOutsideThePortRangeIsNamed) {
    for (const std::int32_t port : {0, -1, 65536, 70000, INT32_MIN}) {
        SCOPED_TRACE(port);
        env.SysOption.DoorlockPortNo = port;
        RecordingSink s;
        DoorlockServer srv(env.Context);
        try {
            srv.StartServer(s);
            ADD_FAILURE() << "started on port setting " << port;
        } catch (const ServerError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "The port setting DoorlockPortNo=" + std::to_string(port) + " in " +
                          env.SysOption.FileName +
                          " is invalid: a port is a number from 1 to 65535.");
        }
        EXPECT_FALSE(srv.Active());
        EXPECT_EQ(s.Lines, (std::vector<std::string>{StartLine}));
    }
}

TEST_F(ServerTest, StopClosesUnsentRequestsAndAnswersThoseBeingServed) {
    env.Device.Hold = true;
    Start();
    LoopbackClient silent(server->Port());
    LoopbackClient halfway(server->Port());
    halfway.Send("<DoorRequest type=\"Read");
    LoopbackClient served(server->Port());
    served.Send(WithZero(ReadRequest));
    ASSERT_TRUE(env.Device.WaitEntered(1));
    ASSERT_TRUE(Eventually([&] { return server->ConnectionCount() == 3; }));
    const std::uint16_t port = server->Port();

    // The request inside the device finishes while the stop waits for it.
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        env.Device.Release();
    });
    server->StopServer(sink);
    device.join();
    EXPECT_EQ(sink.Lines, (std::vector<std::string>{StartLine, StopLine}));
    EXPECT_FALSE(server->Active());
    EXPECT_EQ(server->ConnectionCount(), 0u);
    const auto answer = served.ReadToClose();
    EXPECT_EQ(answer.Received, WithZero(ReadOkReply(4660)));
    EXPECT_TRUE(answer.Closed);
    for (LoopbackClient* c : {&silent, &halfway}) {
        const auto r = c->ReadToClose();
        EXPECT_EQ(r.Received, "");
        EXPECT_TRUE(r.Closed);
    }
    EXPECT_FALSE(LoopbackClient(port).Connected());
    EXPECT_EQ(env.Device.Calls(), 1);
    EXPECT_EQ(server->ThreadCount(), 0u);
}

TEST_F(ServerTest, StopGivesUpOnAThreadStuckInTheDevice) {
    env.Device.Hold = true;
    Start(std::chrono::milliseconds(200));
    LoopbackClient client(server->Port());
    client.Send(WithZero(ReadRequest));
    ASSERT_TRUE(env.Device.WaitEntered(1));

    try {
        server->StopServer(sink);
        ADD_FAILURE() << "stopped with a thread inside the device";
    } catch (const ServerError& e) {
        EXPECT_STREQ(e.what(), "Terminate Thread Timeout");
    }
    EXPECT_EQ(sink.Lines, (std::vector<std::string>{StartLine}));
    EXPECT_EQ(server->ConnectionCount(), 1u);
    EXPECT_FALSE(server->WaitForConnections(std::chrono::milliseconds(50)));

    // Once the device returns, the request is answered and its thread ends;
    // the server's end waits for it.
    env.Device.Release();
    EXPECT_TRUE(server->WaitForConnections(std::chrono::seconds(30)));
    server.reset();
    EXPECT_EQ(env.Log().back(), "完成一次操作");
    const auto r = client.ReadToClose();
    EXPECT_EQ(r.Received, WithZero(ReadOkReply(4660)));
    EXPECT_TRUE(r.Closed);
}

TEST_F(ServerTest, FinishedConnectionThreadsDoNotPileUp) {
    Start();
    // Many clients at once, then none: the threads that served them end or
    // wait for the next client, a bounded number, without a new connection.
    constexpr int Clients = 120;
    {
        std::vector<std::unique_ptr<LoopbackClient>> held;
        for (int i = 0; i < Clients; ++i) {
            held.push_back(std::make_unique<LoopbackClient>(server->Port()));
            // Paced like clients arriving: a flood overruns the listen
            // backlog, and a dropped handshake is retried only after a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(Eventually([&] { return server->ConnectionCount() == Clients; }));
        EXPECT_GE(server->ThreadCount(), std::size_t{Clients});
    }
    ASSERT_TRUE(Eventually([&] { return server->ConnectionCount() == 0; }));
    // The waiting ones, the one in accept, and the last one ended.
    EXPECT_TRUE(Eventually([&] {
        return server->ThreadCount() <= DoorlockServer::MaxWaitingThreads + 2;
    })) << server->ThreadCount();
    // A waiting thread serves the next client.
    EXPECT_EQ(Exchange(WithZero(ReadRequest)).Received, WithZero(ReadOkReply(4660)));
}

TEST_F(ServerTest, AllowedClientsRefusesOtherAddressesUnread) {
    struct Case {
        const char* List;
        bool Served;
        std::vector<std::string> LogLines; // besides the request's own
    };
    const Case cases[] = {
        {"10.0.0.0/8", false, {"拒绝未授权的客户端连接: 127.0.0.1"}},
        {"10.0.0.0/8, 127.0.0.1", true, {}},
        {"127.0.0.0/8", true, {}},
        {"localhost",
         false,
         {"AllowedClients 中无法识别的地址: localhost", "拒绝未授权的客户端连接: 127.0.0.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.List);
        ServerTestEnv e;
        e.SysOption.DoorlockPortNo = FreePort();
        e.SysOption.AllowedClients = c.List;
        RecordingSink s;
        DoorlockServer srv(e.Context);
        srv.StartServer(s);
        LoopbackClient client(srv.Port());
        client.Send(WithZero(ReadRequest));
        const auto r = client.ReadToClose();
        EXPECT_TRUE(r.Closed);
        EXPECT_EQ(r.Received, c.Served ? WithZero(ReadOkReply(4660)) : "");
        EXPECT_EQ(e.Device.Reads(), c.Served ? 1 : 0);
        srv.StopServer(s);
        if (c.Served)
            EXPECT_EQ(e.Log().size(), 4u); // the request's lines and nothing else
        else
            EXPECT_EQ(e.Log(), c.LogLines);
    }
}

} // namespace
} // namespace keyvane::test
