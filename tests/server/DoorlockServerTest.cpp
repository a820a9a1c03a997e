/*
 * Runs DoorlockServer over real sockets. Each test starts it on a free port against
 * ServerTestEnv's device double, card service, options, clock and log, then talks to it as a
 * loopback, TLS or raw TCP client. It checks the exact reply bytes, the MessageSink lines, the
 * log, the device's call counts and the stored rows. A request is XML ended by a zero byte, and
 * the server answers once and then closes. The tests cover framing limits, time-outs, turns on the
 * device, stopping, the port, TLS and address settings, the client allow-list, and the bounds on
 * waiting requests and log lines.
 */
#include "xml/DoorlockServer.h"

#include "desk/MessageSink.h"
#include "xml/ConnectionThreads.h"

#include "ServerTestEnv.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/LoopbackClient.h"
#include "support/TestCertificates.h"
#include "support/TlsClient.h"
#include "support/WireTexts.h"

#include "common/TcpSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

namespace keyvane::test {
namespace {

// The sink receives only these two lines, one at start and one at stop, while each request's lines
// go to the log.
constexpr const char* StartLine = "门锁接口监听服务器已经启动...";
constexpr const char* StopLine = "接口监听服务器已经停止。";

// The backlog the kernel keeps for the IPv4 socket listening on `port`
// (what `ss -lt` shows as Send-Q); -1 when none is found.
long ListenBacklogOf(std::uint16_t port) {
    // A netlink socket of the sock_diag family, through which the kernel reports its sockets on
    // request.
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -1;
    struct {
        nlmsghdr Header;
        inet_diag_req_v2 Request;
    } ask{};
    ask.Header.nlmsg_len = sizeof ask;
    ask.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // NLM_F_DUMP asks for every matching socket, so the answer may span several datagrams, which
    // the loop below reads until NLMSG_DONE.
    ask.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.Request.sdiag_family = AF_INET;
    ask.Request.sdiag_protocol = IPPROTO_TCP;
    // The state field is a bit mask, and only the TCP_LISTEN bit is set, so only listening IPv4
    // TCP sockets come back.
    ask.Request.idiag_states = 1u << TCP_LISTEN;
    long backlog = -1;
    if (::send(fd, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
        // Aligned for nlmsghdr, since the messages are read in place through that type.
        alignas(nlmsghdr) char buffer[16384];
        for (bool done = false; !done;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            // NLMSG_OK and NLMSG_NEXT step through the messages packed into one datagram,
            // shrinking n as they go.
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, n);
                 h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                // Ports arrive in network byte order. For a listening socket, idiag_wqueue holds
                // the backlog limit, and a later match on the same port overwrites an earlier one.
                if (ntohs(socket->id.idiag_sport) == port)
                    backlog = socket->idiag_wqueue;
            }
        }
    }
    ::close(fd);
    return backlog;
}

// Logged before the start line when AllowedClients is empty.
const std::string LoopbackOnlyLine = "AllowedClients: 未设置，只服务本机（回环地址）";

// The log's start line, which, unlike the sink's, names the port.
std::string StartedLogLine(std::uint16_t port) {
    return "门锁接口监听服务器已经启动，端口 " + std::to_string(port);
}

// Keeps every sink line in order, so a test can compare the whole sequence.
class RecordingSink : public MessageSink {
  public:
    void AddLine(const std::string& line) override { Lines.push_back(line); }
    std::vector<std::string> Lines;
};

// An IssueCard request with eleven children. Its Building 00, Floor 02 and Room 0208 are joined
// into room 00020208 in the records checked below.
const std::string ExampleIssue =
    "<DoorRequest type=\"IssueCard\"><RequestID>17</RequestID><RegisterId>R0001</RegisterId>"
    "<Building>00</Building><Floor>02</Floor><Room>0208</Room><Guest>Test Guest</Guest>"
    "<InDate>2024-05-01</InDate><InTime>14:00:00</InTime><OutDate>2024-05-03</OutDate>"
    "<OutTime>12:00:00</OutTime><Copy>False</Copy></DoorRequest>";

const std::string ReadRequest = "<DoorRequest type=\"ReadCard\"/>";

class ServerTest : public ::testing::Test {
  protected:
    // Each test takes a port that no other listener holds.
    void SetUp() override { env.SysOption.DoorlockPortNo = FreePort(); }

    // stopWait bounds how long StopServer waits for connections still being served; the
    // stuck-device test passes 200 ms.
    void Start(std::chrono::milliseconds stopWait = DoorlockServer::DefaultStopWait) {
        server = std::make_unique<DoorlockServer>(env.Context, env.Cards, stopWait);
        server->StartServer(sink);
        ASSERT_TRUE(server->Active());
        ASSERT_NE(server->Port(), 0);
    }
    // A fresh connection per request, since the server closes after answering; ReadToClose reads
    // until that close.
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
    // The 200 reply for card 4660, zero byte included, is exactly 145 bytes.
    EXPECT_EQ(issue.Received, WithZero(IssueOkReply(4660)));
    EXPECT_EQ(issue.Received.size(), 145u);
    // The client kept its end open; the server closed the connection.
    EXPECT_TRUE(issue.Closed);

    env.Device.ReadResult = false;
    const auto read = Exchange(WithZero(ReadRequest));
    // A read that the device fails is still answered, with 500 and card 0.
    EXPECT_EQ(read.Received, WithZero(ReplyText("500", "读卡失败", 0)));
    EXPECT_TRUE(read.Closed);

    const auto erase = Exchange(WithZero("<DoorRequest type=\"EraseCard\"/>"));
    EXPECT_EQ(erase.Received, WithZero(EraseOkReply()));
    // After three served requests, the sink holds only the start line.
    EXPECT_EQ(sink.Lines, (std::vector<std::string>{StartLine}));
}

// The card's intent names who asked for it: the way and the client's address.
TEST_F(ServerTest, TheIntentNamesTheClientThatAskedForTheCard) {
    env.SysOption.SaveDoorlockRecord = true;
    Start();
    ASSERT_EQ(Exchange(WithZero(ExampleIssue)).Received,
              WithZero(ReplyText("200", "发卡成功", 4660)));
    // With records saved, the intent's Request text names the kind, RequestID 17 and the client's
    // address.
    EXPECT_EQ(env.Rows("select Request from T_IssueIntent"),
              (std::vector<std::vector<std::string>>{
                  {"XML IssueCard RequestID=17 from 127.0.0.1"}}));
}

TEST_F(ServerTest, ListensWithRoomForABurstOfClients) {
    // A handshake dropped from a full backlog costs the client a second.
    Start();
    // At least 128 handshakes can wait in the kernel's queue for accept.
    EXPECT_GE(ListenBacklogOf(server->Port()), 128);
}

TEST_F(ServerTest, FramingEdgesThatAreServed) {
    Start();
    // ReadRequest padded with spaces to 16384 bytes, the most a request may hold before its zero
    // byte; one more is refused in the next test.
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
        // Each case reaches the device exactly once. The EraseCard after the first zero byte is
        // never run, as the erase count of 0 confirms.
        EXPECT_EQ(env.Device.Reads(), readsBefore + 1);
    }
    EXPECT_EQ(env.Device.Erases(), 0);

    // A request that trickles in byte by byte.
    LoopbackClient client(server->Port());
    // One byte per send, which the server gathers until the zero byte arrives.
    for (char c : WithZero(ReadRequest))
        client.Send(std::string_view(&c, 1));
    EXPECT_EQ(client.ReadToClose().Received, WithZero(ReadOkReply(4660)));
}

TEST_F(ServerTest, MalformedRequestsAreClosedWithoutReply) {
    std::string tenChildren = ExampleIssue;
    // Removing Copy leaves ten children, one short of what IssueCard needs.
    tenChildren.erase(tenChildren.find("<Copy>"), std::string("<Copy>False</Copy>").size());
    std::string badDate = ExampleIssue;
    // May 32, a date that does not exist.
    badDate.replace(badDate.find("2024-05-03"), 10, "2024-05-32");
    std::string tooLateZero = ReadRequest;
    // 16385 bytes before the zero, one past the limit.
    tooLateZero.resize(16385, ' ');
    struct Case {
        const char* Name;
        std::string Bytes;
        bool CloseFirst;
    };
    // 'not UTF-8' carries bytes that are not valid UTF-8. 'unrecognised kind' shows the type is
    // matched with its case, and a connection ended without a zero byte is no request.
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
    // Records are on, so any record or room written for a refused request would show up below.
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
    // No case reached the device or wrote an issue record.
    EXPECT_EQ(env.Device.Calls(), 0);
    EXPECT_TRUE(env.Rows("select * from T_IssueCardRecord").empty());
    // The server goes on serving.
    EXPECT_EQ(Exchange(WithZero(ReadRequest)).Received, WithZero(ReadOkReply(4660)));
}

TEST_F(ServerTest, SilentClientDoesNotBlockOthers) {
    Start();
    LoopbackClient silent(server->Port());
    ASSERT_TRUE(silent.Connected());
    // Waits until the server has taken the silent client before the others connect.
    ASSERT_TRUE(Eventually([&] { return server->ConnectionCount() == 1; }));

    EXPECT_EQ(Exchange(WithZero(ReadRequest)).Received, WithZero(ReadOkReply(4660)));
    EXPECT_EQ(Exchange(WithZero(ExampleIssue)).Received, WithZero(IssueOkReply(4660)));
    EXPECT_TRUE(silent.QuietAndOpen());
    // Served clients are no longer counted, only the silent one.
    EXPECT_EQ(server->ConnectionCount(), 1u);

    // It is still served when it finally speaks.
    silent.Send(WithZero(ReadRequest));
    EXPECT_EQ(silent.ReadToClose().Received, WithZero(ReadOkReply(4660)));
}

TEST_F(ServerTest, ClientsWithoutAWholeRequestInTimeAreClosed) {
    // A whole request must arrive within 300 ms.
    env.SysOption.RequestTimeoutMs = 300;
    Start();
    LoopbackClient silent(server->Port());
    LoopbackClient trickling(server->Port());
    // A byte at a time, each well inside the time-out, never the whole request.
    std::atomic<bool> closed{false};
    std::thread trickle([&] {
        // One byte every 50 ms from a text that holds no zero byte, so no gap exceeds the
        // time-out, yet the request never completes. The cut therefore counts from the
        // connection's start, not from its last byte.
        const std::string bytes = "<DoorRequest type=\"ReadCard\"/>   ";
        // At most 200 bytes, about ten seconds, and the loop ends early once both closes are seen.
        for (std::size_t i = 0; i < 200 && !closed; ++i) {
            trickling.Send(bytes.substr(i % bytes.size(), 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto cutSilent = silent.ReadToClose();
    const auto cutTrickling = trickling.ReadToClose();
    // Set only after both closes, which stops the trickling thread.
    closed = true;
    trickle.join();
    for (const auto& r : {cutSilent, cutTrickling}) {
        EXPECT_TRUE(r.Closed);
        EXPECT_EQ(r.Received, "");
    }
    EXPECT_TRUE(Eventually([&] { return server->ConnectionCount() == 0; }));
    // A request sent in time is served as ever.
    EXPECT_EQ(Exchange(WithZero(ReadRequest)).Received,
              WithZero(ReplyText("200", "读卡成功", 4660)));
    // Only the in-time request reached the device.
    EXPECT_EQ(env.Device.Calls(), 1);
    // The filter and start lines, then the request's lines.
    const auto log = env.Log();
    ASSERT_EQ(log.size(), 6u) << "the cut connections are not logged";
    EXPECT_EQ(log[1], StartedLogLine(server->Port()));
}

TEST_F(ServerTest, ConcurrentRequestsTakeTurnsOnTheDevice) {
    // Each device call lasts 20 ms, long enough for calls that nothing serialises to overlap.
    env.Device.WorkTime = std::chrono::milliseconds(20);
    env.SysOption.UseNativeDoorlockDb = true;
    env.SysOption.SaveDoorlockRecord = true;
    Start();
    constexpr int Clients = 8;
    std::vector<std::string> replies(Clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < Clients; ++i)
        threads.emplace_back([&, i] {
            // i % 4 gives issues for i = 0, 1, 4 and 5, reads for 2 and 6, and erases for 3 and 7,
            // so four issues match the four records checked below.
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
    // The double saw no two calls at once: the server let only one request at a time into the
    // device.
    EXPECT_FALSE(env.Device.Overlapped());
    EXPECT_EQ(env.Rows("select count(*) from T_IssueCardRecord"),
              (std::vector<std::vector<std::string>>{{"4"}}));

    // The double does notice calls that overlap when nothing keeps them apart.
    std::int64_t a = 0, b = 0;
    // Two reads straight on the double, with nothing between them, to show Overlapped can turn
    // true.
    std::thread one([&] { env.Device.ReadCard(a); });
    std::thread two([&] { env.Device.ReadCard(b); });
    one.join();
    two.join();
    EXPECT_TRUE(env.Device.Overlapped());
}

TEST_F(ServerTest, PortInUseFailsWithTheBindError) {
    // A listener bound to port 0 on every address, so the kernel picks a free port, which
    // getsockname reads back.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    // The server is told to use the very port the holder listens on.
    env.SysOption.DoorlockPortNo = ntohs(addr.sin_port);

    server = std::make_unique<DoorlockServer>(env.Context, env.Cards);
    try {
        server->StartServer(sink);
        ADD_FAILURE() << "started on a port in use";
    } catch (const ServerError& e) {
        EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
    ::close(holder);
    EXPECT_FALSE(server->Active());
    EXPECT_TRUE(sink.Lines.empty()) << "said to have started";
    // The log has the allow-list line, then the not-started line naming the port, and the sink
    // stays empty.
    EXPECT_EQ(env.Log(),
              (std::vector<std::string>{LoopbackOnlyLine, "门锁接口监听服务器没有启动：端口 " +
                                                              std::to_string(ntohs(addr.sin_port)) +
                                                              " 已被其他程序占用。"}));
}

TEST_F(ServerTest, PortSettingThatIsNotAPortIsNamed) {
    // As written in Option.ini: out of range, or not a number at all (once
    // silently served on the default 8886).
    for (const char* text : {"0", "-1", "65536", "70000", "-2147483648", "abc", "40128abc",
                             "99999999999", "8886.0", ""}) {
        // Zero, negatives, values above 65535, words, trailing letters, a decimal point and an
        // empty value are all refused.
        SCOPED_TRACE(text);
        WriteFile(env.SysOption.FileName,
                  std::string("[SysOption]\r\nDoorlockPortNo=") + text + "\r\nScanPortNo=abc\r\n");
        // Load rereads the file, and a key absent from it takes its default, as the last check
        // shows.
        env.SysOption.Load();
        // Other readers keep the defaults of a value that does not read.
        EXPECT_EQ(env.SysOption.ScanPortNo, 8881);
        RecordingSink s;
        DoorlockServer srv(env.Context, env.Cards);
        try {
            srv.StartServer(s);
            ADD_FAILURE() << "started on port setting " << text << ", port " << srv.Port();
        } catch (const ServerError& e) {
            // The error quotes the setting as written and the file it came from, and the log line
            // is that error after the not-started prefix.
            EXPECT_EQ(std::string(e.what()),
                      std::string("The port setting DoorlockPortNo=") + text + " in " +
                          env.SysOption.FileName +
                          " is invalid: a port is a number from 1 to 65535.");
            EXPECT_EQ(env.Log().back(), std::string("门锁接口监听服务器没有启动：") + e.what());
        }
        EXPECT_FALSE(srv.Active());
        EXPECT_TRUE(s.Lines.empty());
    }
    // A hexadecimal port reads, and is served on; no key gives 8886.
    const std::uint16_t port = FreePort();
    char hex[16];
    // The free port in hexadecimal: 40128, for example, becomes 0x9CC0, which Load accepts even
    // though '8886.0' and '40128abc' were refused.
    std::snprintf(hex, sizeof hex, "0x%X", port);
    WriteFile(env.SysOption.FileName, std::string("[SysOption]\r\nDoorlockPortNo=") + hex + "\r\n");
    env.SysOption.Load();
    Start();
    EXPECT_EQ(server->Port(), port);
    server.reset();
    // A file with only another key, so DoorlockPortNo falls back to 8886.
    WriteFile(env.SysOption.FileName, "[SysOption]\r\nPolicePortNo=1\r\n");
    env.SysOption.Load();
    EXPECT_EQ(env.SysOption.DoorlockPortNo, 8886);
}

TEST_F(ServerTest, StopClosesUnsentRequestsAndAnswersThoseBeingServed) {
    // The device keeps each call until Release, so a request can be held inside it.
    env.Device.Hold = true;
    Start();
    LoopbackClient silent(server->Port());
    LoopbackClient halfway(server->Port());
    // Half a request, with no zero byte.
    halfway.Send("<DoorRequest type=\"Read");
    LoopbackClient served(server->Port());
    served.Send(WithZero(ReadRequest));
    // Once the device holds the served request, all three connections are open.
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
    // After the stop, nothing listens on the port.
    EXPECT_FALSE(LoopbackClient(port).Connected());
    EXPECT_EQ(env.Device.Calls(), 1);
    // Every connection thread has ended.
    EXPECT_EQ(server->ThreadCount(), 0u);
}

TEST_F(ServerTest, StopAnswersTheWaitingRequestsWithoutTheDevice) {
    // Only the first request enters the device, and the others queue behind it.
    env.Device.Hold = true;
    env.SysOption.UseNativeDoorlockDb = true;
    env.SysOption.SaveDoorlockRecord = true;
    Start();
    LoopbackClient inDevice(server->Port());
    inDevice.Send(WithZero(ExampleIssue));
    ASSERT_TRUE(env.Device.WaitEntered(1));

    // Waiting for the encoder when the stop comes: a copy for a room with
    // no stored start, a first card, a read and an erase.
    std::string copy = ExampleIssue;
    // A copy (Copy set to True) for room 0301, which has no stored room row yet.
    copy.replace(copy.find("<Room>0208"), 10, "<Room>0301");
    copy.replace(copy.find("False"), 5, "True");
    std::string first = ExampleIssue;
    first.replace(first.find("<Room>0208"), 10, "<Room>0302");
    const std::string waiting[] = {copy, first, ReadRequest, "<DoorRequest type=\"EraseCard\"/>"};
    // Each from an address of its own, so that the clock held still does
    // not make one client's lines too many for the log.
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (const std::string& request : waiting) {
        clients.push_back(std::make_unique<LoopbackClient>(
            server->Port(), "127.0.0." + std::to_string(2 + clients.size())));
        clients.back()->Send(WithZero(request));
    }
    const auto started = [&] {
        const auto log = env.Log();
        return std::count(log.begin(), log.end(), "执行操作->");
    };
    // One operation-start line per request: the one in the device and the four waiting.
    ASSERT_TRUE(Eventually([&] { return started() == 5; }));

    std::string stopError;
    std::thread stop([&] {
        try {
            server->StopServer(sink);
        } catch (const ServerError& e) {
            stopError = e.what();
        }
    });
    // Answered while the encoder still holds the first request.
    const std::vector<std::string> failed = {
        WithZero(ReplyText("500", "发卡失败", 0)), WithZero(ReplyText("500", "发卡失败", 0)),
        WithZero(ReplyText("500", "读卡失败", 0)), WithZero(ReplyText("500", "注销卡失败 ", 0))};
    // Every waiting client got its answer while the device still held the first request.
    const bool answered = Eventually([&] {
        return std::none_of(clients.begin(), clients.end(),
                            [](auto& c) { return c->QuietAndOpen(); });
    });
    EXPECT_TRUE(answered) << "the waiting requests waited for the encoder";
    // The device was entered only once, so the waiting requests were answered without it.
    EXPECT_EQ(env.Device.Entered(), 1);
    env.Device.Release();
    // StopServer returned without error once the released request had finished.
    stop.join();
    EXPECT_EQ(stopError, "");
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const auto r = clients[i]->ReadToClose();
        EXPECT_EQ(r.Received, failed[i]) << i;
        EXPECT_TRUE(r.Closed);
    }
    const auto r = inDevice.ReadToClose();
    EXPECT_EQ(r.Received, WithZero(ReplyText("200", "发卡成功", 4660)));
    EXPECT_TRUE(r.Closed);
    EXPECT_EQ(sink.Lines, (std::vector<std::string>{StartLine, StopLine}));
    EXPECT_EQ(env.Device.Calls(), 1);

    // Each issue has its record; the copy still looked up (and added) its room.
    EXPECT_EQ(env.Rows("select RoomNo, CardNo, IsCopy from T_IssueCardRecord order by RoomNo"),
              (std::vector<std::vector<std::string>>{
                  {"00020208", "4660", "0"}, {"00020301", "0", "1"}, {"00020302", "0", "0"}}));
    EXPECT_EQ(env.Rows("select RoomNo from T_Room order by RoomNo"),
              (std::vector<std::vector<std::string>>{{"00020208"}, {"00020301"}}));
    const auto log = env.Log();
    // Four requests were answered without the device, and all five logged their completion.
    EXPECT_EQ(std::count(log.begin(), log.end(), "服务器正在停止，请求未交给发卡器"), 4);
    EXPECT_EQ(std::count(log.begin(), log.end(), "完成一次操作"), 5);
}

TEST_F(ServerTest, StopGivesUpOnAThreadStuckInTheDevice) {
    env.Device.Hold = true;
    // The stop waits only 200 ms for busy connections.
    Start(std::chrono::milliseconds(200));
    LoopbackClient client(server->Port());
    client.Send(WithZero(ReadRequest));
    ASSERT_TRUE(env.Device.WaitEntered(1));

    try {
        server->StopServer(sink);
        ADD_FAILURE() << "stopped with a thread inside the device";
    } catch (const ServerError& e) {
        // Giving up throws this error and leaves the held request running.
        EXPECT_STREQ(e.what(), "Terminate Thread Timeout");
    }
    // No stop line, so the server was not reported as stopped.
    EXPECT_EQ(sink.Lines, (std::vector<std::string>{StartLine}));
    EXPECT_EQ(server->ConnectionCount(), 1u);
    // WaitForConnections returns false while a connection is still being served.
    EXPECT_FALSE(server->WaitForConnections(std::chrono::milliseconds(50)));

    // Once the device returns, the request is answered and its thread ends;
    // the server's end waits for it.
    env.Device.Release();
    // After Release, the connection finishes within the wait.
    EXPECT_TRUE(server->WaitForConnections(std::chrono::seconds(30)));
    // The server is destroyed after the failed stop, and the held request's completion is the
    // log's last line.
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
        // Each client keeps its connection open until the block ends.
        for (int i = 0; i < Clients; ++i) {
            held.push_back(std::make_unique<LoopbackClient>(server->Port()));
            // Paced like clients arriving: a flood overruns the listen
            // backlog, and a dropped handshake is retried only after a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(Eventually([&] { return server->ConnectionCount() == Clients; }));
        // At least one thread per open connection.
        EXPECT_GE(server->ThreadCount(), std::size_t{Clients});
    }
    // Leaving the block closed all 120 clients.
    ASSERT_TRUE(Eventually([&] { return server->ConnectionCount() == 0; }));
    // The waiting ones, the one in accept, and the last one ended.
    EXPECT_TRUE(Eventually([&] {
        // The thread count falls to MaxWaitingThreads plus two, however many clients came before.
        return server->ThreadCount() <= ConnectionThreads::MaxWaitingThreads + 2;
    })) << server->ThreadCount();
    // A waiting thread serves the next client.
    EXPECT_EQ(Exchange(WithZero(ReadRequest)).Received, WithZero(ReadOkReply(4660)));
}

TEST_F(ServerTest, AllowedClientsRefusesOtherAddressesUnread) {
    struct Case {
        const char* List;
        bool Served;
        std::vector<std::string> Before, After; // the start line's neighbours
    };
    const std::string refused = "拒绝未授权的客户端连接: 127.0.0.1";
    const std::string hint = "如这是PMS，请在 Option.ini 的 [SysOption] 中设置 "
                             "AllowedClients=127.0.0.1（多个地址用逗号分隔）";
    // Empty serves only loopback, and '*' serves everyone with a warning. Entries are normalised,
    // so a lone address gains /32. An unreadable entry is logged and skipped, and with no entry
    // left nothing is admitted.
    const Case cases[] = {
        {"", true, {LoopbackOnlyLine}, {}},
        {"*",
         true,
         {"AllowedClients: any address",
          "警告：AllowedClients=*"
          "，门锁接口对所有地址开放，能连到本机的任何人都能发卡；请改为只填PMS的地址"},
         {}},
        {"10.0.0.0/8", false, {"AllowedClients: 10.0.0.0/8"}, {refused, hint}},
        {"10.0.0.0/8, 127.0.0.1", true, {"AllowedClients: 10.0.0.0/8, 127.0.0.1/32"}, {}},
        {"127.0.0.0/8", true, {"AllowedClients: 127.0.0.0/8"}, {}},
        // "*" stands alone; among other entries it reads as nothing.
        {"*, 10.0.0.1",
         false,
         {"AllowedClients 中无法识别的地址: *", "AllowedClients: 10.0.0.1/32"},
         {refused, hint}},
        {"localhost",
         false,
         {"AllowedClients 中无法识别的地址: localhost", "AllowedClients: no address"},
         {refused, hint}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.List);
        // A fresh environment per case, so each case's log starts empty.
        ServerTestEnv e;
        e.SysOption.DoorlockPortNo = FreePort();
        e.SysOption.AllowedClients = c.List;
        RecordingSink s;
        DoorlockServer srv(e.Context, e.Cards);
        srv.StartServer(s);
        const std::uint16_t port = srv.Port();
        LoopbackClient client(port);
        client.Send(WithZero(ReadRequest));
        const auto r = client.ReadToClose();
        EXPECT_TRUE(r.Closed);
        EXPECT_EQ(r.Received, c.Served ? WithZero(ReadOkReply(4660)) : "");
        EXPECT_EQ(e.Device.Reads(), c.Served ? 1 : 0);
        srv.StopServer(s);
        std::vector<std::string> expected = c.Before;
        expected.push_back(StartedLogLine(port));
        expected.insert(expected.end(), c.After.begin(), c.After.end());
        auto log = e.Log();
        if (c.Served) {
            // The request's four lines and nothing else.
            ASSERT_EQ(log.size(), expected.size() + 4);
            log.resize(expected.size());
        }
        EXPECT_EQ(log, expected);
    }
}

TEST_F(ServerTest, RefusedClientsAreLoggedOnceAMinutePerAddress) {
    const std::string Hint = "如这是PMS，请在 Option.ini 的 [SysOption] 中设置 "
                             "AllowedClients=127.0.0.1（多个地址用逗号分隔）";
    // A flood of refused connections must not fill the disk: one line per
    // address and minute, and the count of the others with the next line.
    env.SysOption.AllowedClients = "10.0.0.0/8";
    // The clock is set so the refusals fall into chosen minutes.
    env.Clock.Set(At("2024-05-02 09:30:00"));
    Start();
    const auto refuse = [&](int times) {
        for (int i = 0; i < times; ++i) {
            LoopbackClient client(server->Port());
            client.Send(WithZero(ReadRequest));
            EXPECT_TRUE(client.ReadToClose().Closed);
        }
    };
    // Five refusals at 09:30:00: the first is logged and four are counted.
    refuse(5);
    env.Clock.Set(At("2024-05-02 09:30:59"));
    // Two more at 09:30:59, still in the same minute, make six counted.
    refuse(2);
    env.Clock.Set(At("2024-05-02 09:31:00"));
    // At 09:31:00 the first of three is logged with the six before it, and the last two are
    // counted anew.
    refuse(3);
    const std::uint16_t port = server->Port();
    server->StopServer(sink);
    server.reset(); // what is still counted is logged as the server goes
    // The last two are written when the server is destroyed, and each refusal line is followed by
    // the hint.
    EXPECT_EQ(env.Log(), (std::vector<std::string>{
                             "AllowedClients: 10.0.0.0/8", StartedLogLine(port),
                             "拒绝未授权的客户端连接: 127.0.0.1", Hint,
                             "拒绝未授权的客户端连接: 127.0.0.1（此前一分钟内另有 6 次）", Hint,
                             "拒绝未授权的客户端连接: 127.0.0.1（此前一分钟内另有 2 次）", Hint}));
    EXPECT_EQ(env.Device.Calls(), 0);
}

// The certificates of every TLS test here, made once.
const TestCertificates& Certificates() {
    // A function-local static, built on the first call and shared by every TLS test after it.
    static const TestCertificates certificates;
    return certificates;
}

std::size_t CountOf(const std::vector<std::string>& log, const std::string& line) {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
}

TEST_F(ServerTest, TlsServesOnlyClientsWithACertificateOfItsCa) {
    const TestCertificates& c = Certificates();
    // The desk's certificate and key turn TLS on, and TlsClientCaFile requires clients to show a
    // certificate issued by HotelCa.
    env.SysOption.TlsCertificateFile = c.Desk.Certificate;
    env.SysOption.TlsKeyFile = c.Desk.Key;
    env.SysOption.TlsClientCaFile = c.HotelCa.Certificate;
    Start();
    const std::uint16_t port = server->Port();
    // The PMS client: a certificate and key signed by HotelCa, trusting HotelCa for the server.
    const TlsFiles pms = {c.Pms.Certificate, c.Pms.Key, c.HotelCa.Certificate};

    const auto served = TlsExchange(port, WithZero(ReadRequest), pms);
    EXPECT_EQ(served.Error, "");
    EXPECT_EQ(served.Received, WithZero(ReadOkReply(4660)));
    // Refused each in its own minute, so that each has its line.
    env.Clock.Set(At("2024-05-02 09:32:00"));
    const auto noCertificate =
        TlsExchange(port, WithZero(ReadRequest), {"", "", c.HotelCa.Certificate});
    EXPECT_EQ(noCertificate.Received, "");
    env.Clock.Set(At("2024-05-02 09:34:00"));
    const auto stranger =
        TlsExchange(port, WithZero(ReadRequest),
                    {c.StrangerPms.Certificate, c.StrangerPms.Key, c.HotelCa.Certificate});
    EXPECT_EQ(stranger.Received, "");
    // Plain bytes are no TLS client: at most a TLS alert comes back.
    const WireResult plain = Exchange(WithZero(ReadRequest));
    EXPECT_TRUE(plain.Closed);
    EXPECT_EQ(plain.Received.find("DoorResponse"), std::string::npos);
    // Only the PMS request reached the device.
    EXPECT_EQ(env.Device.Reads(), 1);
    server->StopServer(sink);

    const auto log = env.Log();
    // The TLS mode line is logged once, at start.
    EXPECT_EQ(CountOf(log, "门锁接口只接受TLS连接，客户端须出示 TlsClientCaFile 签发的证书"), 1u);
    // The client's name is its certificate's, just before its request.
    const auto named = std::find(log.begin(), log.end(), "TLS客户端 127.0.0.1，证书 CN=pms");
    ASSERT_NE(named, log.end());
    ASSERT_NE(named + 1, log.end());
    EXPECT_TRUE((named + 1)->starts_with("收到消息: "));
    EXPECT_EQ(
        CountOf(log, "拒绝TLS握手未通过的客户端连接: 127.0.0.1（it presented no certificate）"),
        1u);
    const auto refused = std::count_if(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with(
            "拒绝TLS握手未通过的客户端连接: 127.0.0.1（its certificate was refused");
    });
    EXPECT_EQ(refused, 1);
    // Only the served request's message was logged; the refused clients' requests never were.
    EXPECT_EQ(CountOf(log, "收到消息: \r\n  " + ReadRequest), 1u);
}

TEST_F(ServerTest, TlsWithoutAClientCaServesEveryTlsClient) {
    const TestCertificates& c = Certificates();
    env.SysOption.TlsCertificateFile = c.Desk.Certificate;
    env.SysOption.TlsKeyFile = c.Desk.Key;
    Start();
    const auto served =
        TlsExchange(server->Port(), WithZero(ReadRequest), {"", "", c.HotelCa.Certificate});
    EXPECT_EQ(served.Error, "");
    EXPECT_EQ(served.Received, WithZero(ReadOkReply(4660)));
    // A client checks the server as well: another CA's desk is refused.
    const auto wrongCa =
        TlsExchange(server->Port(), WithZero(ReadRequest), {"", "", c.StrangerCa.Certificate});
    EXPECT_NE(wrongCa.Error.find("its certificate was refused"), std::string::npos)
        << wrongCa.Error;
    EXPECT_EQ(wrongCa.Received, "");
    server->StopServer(sink);
    const auto log = env.Log();
    // The mode line says no client certificate is required.
    EXPECT_EQ(CountOf(log, "门锁接口只接受TLS连接，不要求客户端证书"), 1u);
    // The TLS client line carries no certificate name when the client showed none.
    EXPECT_EQ(CountOf(log, "TLS客户端 127.0.0.1"), 1u);
    EXPECT_EQ(env.Device.Reads(), 1);
}

TEST_F(ServerTest, TlsAndAddressSettingsThatDoNotServeStopTheStart) {
    const TestCertificates& c = Certificates();
    struct Case {
        std::string Certificate, Key, Ca, Address;
        std::string Error; // the start of the error
    };
    const std::string missing = c.Dir.File("missing.pem");
    // A certificate without a key, a client CA without a server certificate, a missing key file, a
    // missing CA file, a host name, and an address this computer lacks.
    const Case cases[] = {
        {c.Desk.Certificate, "", "", "",
         "The TlsCertificateFile " + c.Desk.Certificate + " cannot be used: it needs TlsKeyFile"},
        {"", "", c.HotelCa.Certificate, "", "The setting TlsClientCaFile in "},
        {c.Desk.Certificate, missing, "", "", "The TlsKeyFile " + missing + " cannot be used"},
        {c.Desk.Certificate, c.Desk.Key, missing, "", "The TlsClientCaFile " + missing},
        {"", "", "", "localhost", "The setting ListenAddress=localhost in "},
        // TEST-NET-1: no address of this computer.
        {"", "", "", "192.0.2.77", "The setting ListenAddress=192.0.2.77 in "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Error);
        ServerTestEnv e;
        e.SysOption.DoorlockPortNo = FreePort();
        e.SysOption.TlsCertificateFile = k.Certificate;
        e.SysOption.TlsKeyFile = k.Key;
        e.SysOption.TlsClientCaFile = k.Ca;
        e.SysOption.ListenAddress = k.Address;
        RecordingSink s;
        DoorlockServer srv(e.Context, e.Cards);
        try {
            srv.StartServer(s);
            ADD_FAILURE() << "started";
        } catch (const PortInUseError&) {
            ADD_FAILURE() << "taken for a port in use";
        } catch (const ServerError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(k.Error)) << error.what();
            // Each error also ends the log, after the not-started prefix.
            EXPECT_EQ(e.Log().back(), std::string("门锁接口监听服务器没有启动：") + error.what());
        }
        EXPECT_FALSE(srv.Active());
        EXPECT_TRUE(s.Lines.empty());
    }
}

TEST_F(ServerTest, ListenAddressBindsThatAddressAlone) {
    struct Case {
        const char* Address;
        const char* Served;  // reached there
        const char* Unheard; // nothing listens there
        std::string Bound;
    };
    // All cases share the fixture's port, and each server is stopped before the next one starts.
    const std::uint16_t port = env.SysOption.DoorlockPortNo;
    const std::string p = std::to_string(port);
    // ::1 shows that an IPv6 bind is written in brackets, and '::' listens on every address,
    // taking IPv4 clients as well.
    const Case cases[] = {
        {"127.0.0.2", "127.0.0.2", "127.0.0.1", "127.0.0.2:" + p},
        {"::1", "::1", "127.0.0.1", "[::1]:" + p},
        // Every address, IPv4 clients too.
        {"::", "127.0.0.1", nullptr, "[::]:" + p},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Address);
        ServerTestEnv e;
        e.SysOption.DoorlockPortNo = port;
        e.SysOption.ListenAddress = k.Address;
        RecordingSink s;
        DoorlockServer srv(e.Context, e.Cards);
        srv.StartServer(s);
        // Exposure reports the bound address as address:port, with IPv6 in brackets.
        EXPECT_EQ(srv.Exposure().BindAddress, k.Bound);
        {
            UniqueFd fd = ConnectTcp(k.Served, port, Deadline(std::chrono::seconds(10)));
            ASSERT_EQ(SendAll(fd.Get(), WithZero(ReadRequest), Deadline(std::chrono::seconds(10))),
                      0);
            std::string received;
            char chunk[256];
            // Reads until the server closes, recv fails, or 30 seconds pass with nothing to read.
            while (AwaitFd(fd.Get(), POLLIN, Deadline(std::chrono::seconds(30)))) {
                const ssize_t n = ::recv(fd.Get(), chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                received.append(chunk, static_cast<std::size_t>(n));
            }
            EXPECT_EQ(received, WithZero(ReadOkReply(4660)));
        }
        if (k.Unheard) {
            // Nothing listens on the other address, so the connection is refused and ConnectTcp
            // throws.
            EXPECT_THROW(ConnectTcp(k.Unheard, port, Deadline(std::chrono::seconds(10))),
                         std::runtime_error);
        }
        srv.StopServer(s);
        // The log names the only address listened on, once.
        EXPECT_EQ(CountOf(e.Log(), std::string("门锁接口只监听地址 ") + k.Address), 1u);
    }
}

TEST_F(ServerTest, OneAddressHasAtMostEightRequestsWaitingForTheEncoder) {
    env.Device.Hold = true;
    Start();
    std::vector<std::unique_ptr<LoopbackClient>> waiting;
    // Fills this address's quota of MostWaitingPerClient requests, one connection each.
    for (int i = 0; i < DoorlockServer::MostWaitingPerClient; ++i) {
        waiting.push_back(std::make_unique<LoopbackClient>(server->Port()));
        waiting.back()->Send(WithZero(ReadRequest));
    }
    ASSERT_TRUE(env.Device.WaitEntered(1));
    ASSERT_TRUE(Eventually([&] { return CountOf(env.Log(), "执行操作->") == 8; }));
    // The ninth is answered failed at once, while the encoder still holds the first.
    const WireResult ninth = Exchange(WithZero(ReadRequest));
    EXPECT_EQ(ninth.Received, WithZero(ReplyText("500", "读卡失败", 0)));
    std::string issue = ExampleIssue;
    LoopbackClient tenth(server->Port());
    tenth.Send(WithZero(issue));
    // An IssueCard over the limit fails the same way, with the issue failure text.
    EXPECT_EQ(tenth.ReadToClose().Received, WithZero(ReplyText("500", "发卡失败", 0)));
    // Another address is not held back by this one's.
    LoopbackClient other(server->Port(), "127.0.0.2");
    other.Send(WithZero(ReadRequest));
    ASSERT_TRUE(Eventually([&] { return CountOf(env.Log(), "执行操作->") == 9; }));
    EXPECT_TRUE(other.QuietAndOpen());
    EXPECT_EQ(env.Device.Entered(), 1);
    env.Device.Release();
    for (auto& client : waiting)
        EXPECT_EQ(client->ReadToClose().Received, WithZero(ReadOkReply(4660)));
    EXPECT_EQ(other.ReadToClose().Received, WithZero(ReadOkReply(4660)));
    // Eight held reads plus the other address's one; the ninth and tenth never reached the device,
    // and nothing was written to a card.
    EXPECT_EQ(env.Device.Reads(), 9);
    EXPECT_TRUE(env.Device.Writes().empty());
    // Once the eight are served, the address is served again.
    EXPECT_EQ(Exchange(WithZero(ReadRequest)).Received, WithZero(ReadOkReply(4660)));
    server->StopServer(sink);
    // One over-limit line each, for the ninth and tenth requests.
    EXPECT_EQ(CountOf(env.Log(), "同一地址已有 8 个请求在等发卡器，本请求立即答复失败: 127.0.0.1"),
              2u);
}

TEST_F(ServerTest, ExposureSaysHowThePortIsOpen) {
    const TestCertificates& c = Certificates();
    using Clients = XmlPortExposure::Clients;
    struct Case {
        const char* AllowedClients;
        bool Tls, Ca;
        Clients Admits;
        bool Warning;
    };
    // In these cases, '*' warns even with TLS and a CA, a listed address warns only in plain text,
    // and loopback alone never warns.
    const Case cases[] = {
        {"", false, false, Clients::ThisComputer, false},
        {"10.0.0.5", false, false, Clients::Listed, true},
        {"10.0.0.5", true, true, Clients::Listed, false},
        {"*", false, false, Clients::Everyone, true},
        {"*", true, true, Clients::Everyone, true},
        {"", true, false, Clients::ThisComputer, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.AllowedClients) + (k.Tls ? " TLS" : "") + (k.Ca ? " CA" : ""));
        ServerTestEnv e;
        e.SysOption.DoorlockPortNo = FreePort();
        e.SysOption.AllowedClients = k.AllowedClients;
        if (k.Tls) {
            e.SysOption.TlsCertificateFile = c.Desk.Certificate;
            e.SysOption.TlsKeyFile = c.Desk.Key;
        }
        if (k.Ca)
            e.SysOption.TlsClientCaFile = c.HotelCa.Certificate;
        RecordingSink s;
        DoorlockServer srv(e.Context, e.Cards);
        srv.StartServer(s);
        const XmlPortExposure x = srv.Exposure();
        // With no ListenAddress, the server binds every IPv4 address.
        EXPECT_EQ(x.BindAddress, "0.0.0.0:" + std::to_string(srv.Port()));
        EXPECT_EQ(x.Tls, k.Tls);
        EXPECT_EQ(x.ClientCertificates, k.Ca);
        EXPECT_EQ(x.Admits, k.Admits);
        EXPECT_EQ(x.Warning(), k.Warning);
        srv.StopServer(s);
    }
}

} // namespace
} // namespace keyvane::test

namespace keyvane::test {
namespace {

TEST_F(ServerTest, WhatOneClientMakesTheLogWriteIsBounded) {
    // Junk is two lines a request: the request shown, and why it is not
    // answered. One address's flood is cut after the log's first 200 lines
    // and counted; another address's lines are its own.
    Start();
    const auto junk = [&](const std::string& from, int times) {
        for (int i = 0; i < times; ++i) {
            LoopbackClient client(server->Port(), from);
            client.Send(WithZero("junk " + std::to_string(i)));
            EXPECT_TRUE(client.ReadToClose().Closed);
        }
    };
    junk("127.0.0.2", 110);
    junk("127.0.0.3", 2);
    env.Clock.Set(At("2024-05-02 09:30:01"));
    junk("127.0.0.2", 1);
    const auto log = env.Log();
    const auto count = [&](const std::string& entry) {
        return std::count(log.begin(), log.end(), entry);
    };
    EXPECT_EQ(count("收到消息: \r\n  junk 99"), 1);
    EXPECT_EQ(count("收到消息: \r\n  junk 100"), 0);
    EXPECT_EQ(count("收到消息: \r\n  junk 1"), 2) << "both of 127.0.0.3's";
    EXPECT_EQ(count("收到消息: \r\n  junk 0"), 3);
    ASSERT_EQ(log.size(), 2u + 200 + 4 + 3);
    EXPECT_EQ(log[log.size() - 3],
              "来自 XML客户端 127.0.0.2 的日志行过多（每秒至多 20 行），另有 20 行未写入");
}

} // namespace
} // namespace keyvane::test
