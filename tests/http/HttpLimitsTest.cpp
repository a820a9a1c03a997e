// keyvaned's HTTP API under connections that hold on without asking: ten
// thousand idle ones from one address beside the XML port and a FIAS link,
// and requests trickled a byte at a time past RequestTimeoutMs.

#include "cli/PmsEnd.h"
#include "client/ApiClient.h"
#include "support/BuildPrograms.h"
#include "support/DaemonHome.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/LoopbackClient.h"
#include "support/TempDir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace keyvane::test {
namespace {

using namespace std::chrono_literals;

constexpr int Idle = 10000;
// Room for the idle connections, the test's other files and keyvaned's.
constexpr rlim_t FilesWanted = 25000;
// Each process has its own limit and holds one end of each idle
// connection, so this is enough for both where the hard limit is lower
// and cannot be raised (no CAP_SYS_RESOURCE in a container).
constexpr rlim_t FilesNeeded = Idle + 2000;

// Raises this process's limits on open files towards FilesWanted, the hard
// one where we may (as root), else the soft one to the hard; keyvaned
// inherits both. False when not even FilesNeeded can be had.
bool RaiseFileLimit(std::string& why) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
        why = "getrlimit failed";
        return false;
    }
    if (files.rlim_cur >= FilesWanted)
        return true;
    rlimit raised{FilesWanted, std::max(files.rlim_max, FilesWanted)};
    if (files.rlim_max == RLIM_INFINITY)
        raised.rlim_max = RLIM_INFINITY;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
        return true;
    raised = {files.rlim_max, files.rlim_max};
    if (files.rlim_max >= FilesNeeded && ::setrlimit(RLIMIT_NOFILE, &raised) == 0)
        return true;
    why = "RLIMIT_NOFILE is " + std::to_string(files.rlim_cur) + "/" +
          std::to_string(files.rlim_max) + "; it can be raised neither to " +
          std::to_string(FilesWanted) + " (as root with CAP_SYS_RESOURCE) nor to " +
          std::to_string(FilesNeeded) + " within the hard limit";
    return false;
}

// A client's connection, ended with a reset: ten thousand client ports
// left in TIME_WAIT would keep later listeners on any address off them.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&&) = delete;
    ~Socket() {
        if (fd_ < 0)
            return;
        const linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd_);
    }
    int Fd() const { return fd_; }

  private:
    int fd_;
};

// A connection from `from` to 127.0.0.1:`port`; throws when it fails.
Socket ConnectFrom(const char* from, std::uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.Fd() < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Lets a listener elsewhere bind a port that this one holds.
    const int one = 1;
    ::setsockopt(s.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.Fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(s.Fd(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
        throw std::runtime_error(std::string("connect from ") + from + ": " + std::strerror(errno));
    return s;
}

// How many of `sockets` the server has closed or written to.
int Disturbed(const std::vector<Socket>& sockets) {
    std::vector<pollfd> polled;
    for (const Socket& s : sockets)
        polled.push_back({s.Fd(), POLLIN | POLLRDHUP, 0});
    if (::poll(polled.data(), polled.size(), 0) < 0)
        throw std::runtime_error("poll failed");
    int n = 0;
    for (const pollfd& p : polled)
        n += p.revents != 0;
    return n;
}

std::size_t OpenFiles(pid_t pid) {
    std::size_t n = 0;
    std::error_code error;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++n;
    return n;
}

void AddSettings(DaemonHome& desk, const std::string& lines) {
    const std::string ini = desk.File("Option.ini");
    WriteFile(ini, ReadFile(ini) + lines);
}

std::string AddToken(DaemonHome& desk, const std::string& name, const std::string& scopes) {
    const RunResult r = desk.Run("keyvane-client",
                                 {"token", "add", name, "--scopes", scopes, "--home", desk.Home()});
    if (r.Status != 0)
        throw std::runtime_error("token add: " + r.Err);
    return r.Out.substr(0, r.Out.find('\n'));
}

TEST(HttpLimitsTest, TenThousandIdleConnectionsLeaveTheXmlPortTheLinkAndAKioskAnswered) {
    std::string why;
    if (!RaiseFileLimit(why))
        GTEST_SKIP() << "too few open files for " << Idle << " idle connections: " << why;

    DaemonHome desk;
    const std::uint16_t apiPort = FreePort();
    // Long enough that no idle connection is closed for silence meanwhile.
    AddSettings(desk, "[HttpOption]\r\nListen=127.0.0.1:" + std::to_string(apiPort) +
                          "\r\nRequestTimeoutMs=600000\r\n[FiasOption]\r\nListenPort=" +
                          std::to_string(FreePort()) + "\r\nPmsAllowed=127.0.0.1\r\n");
    const std::string monitor = AddToken(desk, "monitor", "status");
    desk.Start();
    ASSERT_TRUE(Eventually([&] { return Accepts(apiPort); })) << desk.DaemonErr();
    PmsEnd pms;
    pms.Connect(desk.FiasListenPort());
    pms.Handshake();
    const std::size_t filesBefore = OpenFiles(desk.DaemonPid());

    // One address floods; some of its connections stop half-way through a
    // request, in the request line, the headers or the body.
    const std::vector<std::string> halves = {
        "GET /v1/sta", "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthori",
        "POST /v1/keys HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Idempotency-Key: half\r\nContent-Length: 200\r\n\r\n{\"encoder\": 1, \"ro"};
    std::vector<Socket> idle;
    idle.reserve(Idle);
    for (int i = 0; i < Idle; ++i) {
        idle.push_back(ConnectFrom("127.0.0.2", apiPort));
        if (i % 100 == 0) {
            const std::string& half = halves[static_cast<std::size_t>(i / 100) % halves.size()];
            ASSERT_EQ(::send(idle.back().Fd(), half.data(), half.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(half.size()));
        }
    }
    // Taken by keyvaned, not left waiting in the listen queue.
    EXPECT_TRUE(Eventually([&] { return OpenFiles(desk.DaemonPid()) >= filesBefore + Idle; }, 60s))
        << OpenFiles(desk.DaemonPid()) << " files open, " << filesBefore << " before";

    // The XML port.
    const std::string reply = ReplyTo(desk.Port(), std::string("<DoorRequest type=\"ReadCard\"/>"));
    EXPECT_NE(reply.find("<ResultCode>"), std::string::npos) << reply;
    // The FIAS link.
    const std::string answer = pms.Ask("KZ|KC1|WS7|DA261215|TI103000|");
    EXPECT_TRUE(answer.starts_with("KZ|AS")) << answer;
    // A kiosk from another address, with its token.
    ApiClient kiosk({"http://127.0.0.1:" + std::to_string(apiPort), monitor, "", 30s});
    const ApiAnswer status = kiosk.Get("/v1/status");
    EXPECT_EQ(status.Status, 200) << status.Body;

    // The flood was held all along, not shed to make room.
    EXPECT_EQ(Disturbed(idle), 0);
    EXPECT_TRUE(desk.Running());
}

// A request whose bytes come one at a time, each well within the silence
// that libmicrohttpd allows, but the whole past RequestTimeoutMs.
TEST(HttpLimitsTest, ARequestTrickledPastTheTimeOutIsCut) {
    struct Case {
        const char* What;
        std::string Start, Trickled;
        int TimeoutMs;
        bool Answered;
    };
    const std::string post =
        "POST /v1/keys HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
        "application/json\r\nIdempotency-Key: slow\r\nContent-Length: 15\r\n\r\n";
    const std::string get = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    const std::string body = "{\"encoder\": 1}\n";
    const std::string header = "X-Slow: abcdefg\r\n\r\n";
    const std::vector<Case> cases = {
        {"body past the limit", post, body, 1000, false},
        {"headers past the limit", get, header, 1000, false},
        {"headers that never end", get, std::string(100, 'x'), 1000, false},
        {"body within the limit", post, body, 20000, true},
        {"headers within the limit", get, header, 20000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        DaemonHome desk;
        const std::uint16_t port = FreePort();
        AddSettings(desk, "[HttpOption]\r\nListen=127.0.0.1:" + std::to_string(port) +
                              "\r\nRequestTimeoutMs=" + std::to_string(c.TimeoutMs) + "\r\n");
        desk.Start();
        ASSERT_TRUE(Eventually([&] { return Accepts(port); })) << desk.DaemonErr();

        LoopbackClient client(port);
        ASSERT_TRUE(client.Connected());
        client.Send(c.Start);
        std::size_t sent = 0;
        for (; sent < c.Trickled.size() && client.QuietAndOpen(); ++sent) {
            std::this_thread::sleep_for(200ms);
            client.Send(c.Trickled.substr(sent, 1));
        }
        const WireResult result = client.ReadToClose(10s);
        EXPECT_EQ(result.Received.starts_with("HTTP/1.1 "), c.Answered) << result.Received;
        if (!c.Answered) {
            // Cut while its bytes still came, not once they were all in.
            EXPECT_LT(sent, c.Trickled.size());
            EXPECT_TRUE(result.Closed);
            EXPECT_EQ(result.Received, "");
        }
    }
}

} // namespace
} // namespace keyvane::test
