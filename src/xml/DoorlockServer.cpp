#include "xml/DoorlockServer.h"

#include "common/ClientFilter.h"
#include "common/Clock.h"
#include "common/OpenFiles.h"
#include "common/PeerScope.h"
#include "common/TcpSocket.h"
#include "common/TextConvert.h"
#include "common/Utf8.h"
#include "desk/MessageSink.h"
#include "device/CardOperations.h"
#include "device/OperationGate.h"
#include "log/LineThrottle.h"
#include "log/LogFile.h"
#include "settings/SysOption.h"
#include "xml/ConnectionThreads.h"
#include "xml/DoorlockMessageHandler.h"
#include "xml/RequestFramer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace keyvane {
namespace {

constexpr const char* StartLine = "门锁接口监听服务器已经启动...";
constexpr const char* StopLine = "接口监听服务器已经停止。";
constexpr const char* BindErrorText = "Could not bind socket. Address and port are already in use.";
constexpr const char* StopTimeoutText = "Terminate Thread Timeout";

class SocketConnection final : public ReplyConnection {
  public:
    explicit SocketConnection(int fd) : fd_(fd) {}
    void Send(std::string_view bytes) override {
        if (const int error = SendAll(fd_, bytes, Deadline(std::nullopt)))
            throw std::system_error(error, std::generic_category(), "send");
    }

  private:
    int fd_;
};

std::string InvalidPortText(const TSysOption& option, const std::string& port) {
    return "The port setting DoorlockPortNo=" + port + " in " + option.FileName +
           " is invalid: a port is a number from 1 to 65535.";
}

// Failures to take a new client come in bursts (a flood, a limit reached):
// the first of a burst is logged, and the next after a quiet spell.
class AcceptTrouble {
  public:
    AcceptTrouble(TLogFile& log, const Clock& clock) : log_(log), clock_(clock) {}

    void Failed(const std::string& what, bool closedIdle) {
        if (lines_.Pass("", clock_.Steady()).Say)
            log_.WriteLog(what + (closedIdle ? "；关闭等待请求最久的连接以接受新连接" : ""));
    }

  private:
    TLogFile& log_;
    const Clock& clock_;
    LineThrottle lines_{{std::chrono::seconds(10), 1, 1, LineThrottle::Spacing::FromLast}};
};

// A refused client is logged once a minute per address, with the count of
// the refusals in between: a flood of them must not fill the disk.
class RefusalLog {
  public:
    RefusalLog(TLogFile& log, const Clock& clock) : log_(log), clock_(clock) {}
    ~RefusalLog() {
        for (const LineThrottle::Held& held : lines_.TakeAll())
            log_.WriteLog(Line(held.Key, held.Lines));
    }
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    void Refused(std::uint32_t address) {
        in_addr a{};
        a.s_addr = htonl(address);
        char text[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        if (const auto verdict = lines_.Pass(text, clock_.Steady()); verdict.Say)
            log_.WriteLog(Line(text, verdict.HeldBefore));
    }

  private:
    static std::string Line(const std::string& address, std::uint64_t unlogged) {
        std::string line = "拒绝未授权的客户端连接: " + address;
        if (unlogged > 0)
            line += "（此前一分钟内另有 " + std::to_string(unlogged) + " 次）";
        return line;
    }

    TLogFile& log_;
    const Clock& clock_;
    // Addresses counted at once; past them each refusal has a line, and the
    // memory stays bounded.
    LineThrottle lines_{{std::chrono::minutes(1)}, 4096};
};

// Every connection holds a descriptor; the log, the store, the encoder
// and the window keep theirs.
std::size_t MostConnections() {
    return SpareDescriptors().value_or(std::numeric_limits<std::size_t>::max());
}

bool OutOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

struct DoorlockServer::Impl {
    Impl(const HandlerContext& c, std::chrono::milliseconds wait)
        : context(c), stopWait(wait), refusals(c.LogFile, c.Clock), trouble(c.LogFile, c.Clock),
          threads([this] { return Accept(); },
                  [this](ConnectionThreads::Connection& connection) { Serve(connection); },
                  [this](ConnectionThreads::Shortage what, int error, bool closedIdle) {
                      trouble.Failed(what == ConnectionThreads::Shortage::Threads
                                         ? std::string("启动连接线程失败: ") + std::strerror(error)
                                         : "同时连接数已达上限" + std::to_string(mostConnections),
                                     closedIdle);
                  }) {}

    // Accepts the next connection that the filter lets in; -1 once stopping.
    int Accept();
    void Serve(ConnectionThreads::Connection& connection);
    // Binds the port and starts the acceptor; throws ServerError.
    void Listen();
    void StopAccepting();

    const HandlerContext& context;
    const std::chrono::milliseconds stopWait;
    int listener = -1;
    std::uint16_t port = 0;
    ClientFilter filter;
    RefusalLog refusals;
    std::size_t mostConnections = 0;
    AcceptTrouble trouble;
    // Last: its threads go before what they use.
    ConnectionThreads threads;
};

int DoorlockServer::Impl::Accept() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (threads.Stopping()) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        if (fd < 0) {
            const int error = errno;
            // A client that gave up before it was taken is no failure of ours.
            if (error == EINTR || error == ECONNABORTED)
                continue;
            // Out of descriptors or memory: the connection idle longest
            // makes room for the new client. With none idle, give the
            // running connections a moment to end instead of spinning.
            const bool closedIdle = OutOfResources(error) && threads.MakeRoom();
            trouble.Failed(std::string("接受连接失败: ") + std::strerror(error), closedIdle);
            if (!closedIdle)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (!filter.AllowsEveryone() &&
            (peer.sin_family != AF_INET || !filter.Allows(ntohl(peer.sin_addr.s_addr)))) {
            refusals.Refused(ntohl(peer.sin_addr.s_addr));
            ::close(fd);
            continue;
        }
        return fd;
    }
}

void DoorlockServer::Impl::Serve(ConnectionThreads::Connection& connection) {
    using namespace std::chrono;
    const int fd = connection.Fd();
    // The whole request within the time-out, however it trickles in: a
    // silent client must not hold a descriptor and a thread for ever.
    const Deadline deadline(milliseconds(
        std::max<std::int32_t>(context.SysOption.RequestTimeoutMs, MinimumRequestTimeout.count())));
    TDoorlockMessageHandler handler(context);
    RequestFramer framer;
    char chunk[4096];
    while (framer.GetState() == RequestFramer::State::NeedMore) {
        // Most requests are there already: one call, and no wait.
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            framer.Feed(std::string_view(chunk, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return;
        if (!AwaitFd(fd, POLLIN, deadline))
            return;
    }
    if (framer.GetState() != RequestFramer::State::Complete)
        return;
    if (!connection.StartServing())
        return;
    SocketConnection reply(fd);
    // What the request makes the log write counts against its client.
    const PeerScope peer("XML客户端 " + PeerAddressText(fd));
    handler.HandleRequest(reply, DecodeUtf8(framer.Message()));

    // Take what the client already sent past its request, so that closing
    // sends an orderly end rather than a reset that could lose the reply.
    for (int i = 0; i < 16; ++i)
        if (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) <= 0)
            break;
}

void DoorlockServer::Impl::Listen() {
    const TSysOption& option = context.SysOption;
    const std::int32_t portNo = option.DoorlockPortNo;
    if (option.UnreadDoorlockPortNo)
        throw ServerError(InvalidPortText(option, ShowControlBytes(*option.UnreadDoorlockPortNo)));
    if (portNo < 1 || portNo > 65535)
        throw ServerError(InvalidPortText(option, std::to_string(portNo)));
    int error = 0;
    UniqueFd fd = ListenTcp4(static_cast<std::uint16_t>(portNo), ListenBacklog, 0, error);
    if (!fd.Valid()) {
        if (error == EADDRINUSE)
            throw PortInUseError(BindErrorText);
        throw ServerError(BindErrorText);
    }
    port = LocalPort(fd.Get());
    listener = fd.Get();
    mostConnections = MostConnections();
    if (!threads.Start(mostConnections)) {
        listener = -1;
        port = 0;
        throw ServerError(BindErrorText);
    }
    fd.Release();
}

void DoorlockServer::Impl::StopAccepting() {
    if (listener < 0)
        return;
    // Wakes the acceptor from its blocking accept.
    threads.StopAccepting([this] { ::shutdown(listener, SHUT_RDWR); });
    ::close(listener);
    listener = -1;
    port = 0;
}

DoorlockServer::DoorlockServer(const HandlerContext& context, std::chrono::milliseconds stopWait)
    : impl_(std::make_unique<Impl>(context, stopWait)) {}

DoorlockServer::~DoorlockServer() {
    impl_->context.Gate.Close();
    impl_->StopAccepting();
    impl_->threads.JoinAll();
}

void DoorlockServer::StartServer(MessageSink& sink) {
    if (impl_->listener >= 0)
        return;
    TLogFile& log = impl_->context.LogFile;
    std::vector<std::string> invalid;
    impl_->filter = ClientFilter::Parse(impl_->context.SysOption.AllowedClients, &invalid);
    for (const std::string& entry : invalid)
        log.WriteLog("AllowedClients 中无法识别的地址: " + entry);
    // Said at each start, so that a filter lost to the file's shape shows.
    log.WriteLog("AllowedClients: " + impl_->filter.Describe());
    try {
        impl_->Listen();
    } catch (const PortInUseError&) {
        log.WriteLog("门锁接口监听服务器没有启动：端口 " +
                     std::to_string(impl_->context.SysOption.DoorlockPortNo) +
                     " 已被其他程序占用。");
        throw;
    } catch (const ServerError& e) {
        log.WriteLog(std::string("门锁接口监听服务器没有启动：") + e.what());
        throw;
    }
    // Said only once it is true: a port refused shows no start line.
    sink.AddLine(StartLine);
    log.WriteLog("门锁接口监听服务器已经启动，端口 " + std::to_string(impl_->port));
}

void DoorlockServer::StopServer(MessageSink& sink) {
    BeginStop();
    FinishStop(sink, std::chrono::steady_clock::now() + impl_->stopWait);
}

void DoorlockServer::BeginStop() {
    // Requests waiting for the encoder are answered as failed at once;
    // only the one in the encoder is waited for.
    impl_->context.Gate.Close();
    impl_->StopAccepting();
    impl_->threads.CloseUnservedConnections();
}

void DoorlockServer::FinishStop(MessageSink& sink, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!impl_->threads.WaitForConnections(std::max(left, std::chrono::milliseconds(0))))
        throw ServerError(StopTimeoutText);
    impl_->threads.JoinAll();
    sink.AddLine(StopLine);
}

bool DoorlockServer::WaitForConnections(std::chrono::milliseconds wait) {
    return impl_->threads.WaitForConnections(wait);
}

bool DoorlockServer::Active() const {
    return impl_->listener >= 0;
}

std::uint16_t DoorlockServer::Port() const {
    return impl_->port;
}

std::size_t DoorlockServer::ConnectionCount() const {
    return impl_->threads.ConnectionCount();
}

std::size_t DoorlockServer::ThreadCount() const {
    return impl_->threads.ThreadCount();
}

} // namespace keyvane
