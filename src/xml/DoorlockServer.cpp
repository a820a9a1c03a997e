#include "xml/DoorlockServer.h"

#include "common/AppPaths.h"
#include "common/ClientFilter.h"
#include "common/Clock.h"
#include "common/OpenFiles.h"
#include "common/PeerAddress.h"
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
#include "tls/TlsCredentials.h"
#include "tls/TlsError.h"
#include "tls/TlsSession.h"
#include "xml/ConnectionThreads.h"
#include "xml/DoorlockMessageHandler.h"
#include "xml/RequestFramer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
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
    SocketConnection(int fd, PeerIdentity peer) : fd_(fd), peer_(std::move(peer)) {}
    void Send(std::string_view bytes) override {
        if (const int error = SendAll(fd_, bytes, Deadline(std::nullopt)))
            throw std::system_error(error, std::generic_category(), "send");
    }
    PeerIdentity Peer() const override { return peer_; }

  private:
    int fd_;
    PeerIdentity peer_;
};

class TlsConnection final : public ReplyConnection {
  public:
    TlsConnection(TlsSession& session, PeerIdentity peer)
        : session_(session), peer_(std::move(peer)) {}
    // As the plain reply: for as long as the client takes to read it.
    void Send(std::string_view bytes) override { session_.SendAll(bytes, Deadline(std::nullopt)); }
    PeerIdentity Peer() const override { return peer_; }

  private:
    TlsSession& session_;
    PeerIdentity peer_;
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

// A refused client is logged once a minute per address and kind of
// refusal, with the count of the refusals in between: a flood of them must
// not fill the disk.
class RefusalLog {
  public:
    enum class Kind {
        Address, // not let in by AllowedClients
        Tls,     // refused in the TLS handshake
    };

    RefusalLog(TLogFile& log, const Clock& clock) : log_(log), clock_(clock) {}
    ~RefusalLog() {
        for (const LineThrottle::Held& held : lines_.TakeAll())
            Write(held.Key, held.Lines);
    }
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    // Each address and reason its own line: a second reason is news.
    void Refused(Kind kind, const std::string& address, const std::string& why = {}) {
        const std::string key = kind == Kind::Address ? address : address + '\n' + why;
        if (const auto verdict = lines_.Pass(key, clock_.Steady()); verdict.Say)
            Write(key, verdict.HeldBefore);
    }

  private:
    void Write(const std::string& key, std::uint64_t unlogged) {
        const std::size_t cut = key.find('\n');
        const std::string address = key.substr(0, cut);
        std::string line = cut == std::string::npos
                               ? "拒绝未授权的客户端连接: " + address
                               : "拒绝TLS握手未通过的客户端连接: " + address + "（" +
                                     key.substr(cut + 1) + "）";
        if (unlogged > 0)
            line += "（此前一分钟内另有 " + std::to_string(unlogged) + " 次）";
        log_.WriteLog(line);
        // What the IT person types to let the PMS in, in the words of the file.
        if (cut == std::string::npos)
            log_.WriteLog("如这是PMS，请在 Option.ini 的 [SysOption] 中设置 AllowedClients=" +
                          address + "（多个地址用逗号分隔）");
    }

    TLogFile& log_;
    const Clock& clock_;
    // Keys counted at once; past them each refusal has a line, and the
    // memory stays bounded.
    LineThrottle lines_{{std::chrono::minutes(1)}, 4096};
};

// The requests of each address that wait for the encoder (or are in it).
class WaitingPerClient {
  public:
    // Held while the request is served; false: the address has its most.
    class Turn {
      public:
        Turn(WaitingPerClient& owner, std::string address)
            : owner_(owner), address_(std::move(address)), taken_(owner_.Take(address_)) {}
        ~Turn() {
            if (taken_)
                owner_.Give(address_);
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        explicit operator bool() const { return taken_; }

      private:
        WaitingPerClient& owner_;
        const std::string address_;
        const bool taken_;
    };

  private:
    bool Take(const std::string& address) {
        std::lock_guard lock(mutex_);
        int& count = counts_[address];
        if (count >= DoorlockServer::MostWaitingPerClient)
            return false;
        ++count;
        return true;
    }
    void Give(const std::string& address) {
        std::lock_guard lock(mutex_);
        if (const auto it = counts_.find(address); it != counts_.end() && --it->second <= 0)
            counts_.erase(it);
    }

    std::mutex mutex_;
    std::unordered_map<std::string, int> counts_;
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
    Impl(const HandlerContext& c, CardService& s, std::chrono::milliseconds wait)
        : context(c), cards(s), stopWait(wait), refusals(c.LogFile, c.Clock), trouble(c.LogFile, c.Clock),
          threads([this] { return Accept(); },
                  [this](ConnectionThreads::Connection& connection) { Serve(connection); },
                  [this](ConnectionThreads::Shortage what, int error, bool closedIdle) {
                      trouble.Failed(what == ConnectionThreads::Shortage::Threads
                                         ? std::string("启动连接线程失败: ") + std::strerror(error)
                                         : "同时连接数已达上限" + std::to_string(mostConnections),
                                     closedIdle);
                  }) {}

    // Accepts the next connection that the filter lets in; -1 once stopping.
    ConnectionThreads::Accepted Accept();
    void Serve(ConnectionThreads::Connection& connection);
    bool Admits(const PeerAddress& peer) const {
        return filter.IsEmpty() ? peer.IsLoopback() : filter.Allows(peer);
    }
    // The TLS files and ListenAddress; throws ServerError naming a setting.
    void ReadSettings();
    // Binds the port and starts the acceptor; throws ServerError.
    void Listen();
    void StopAccepting();

    const HandlerContext& context;
    CardService& cards;
    const std::chrono::milliseconds stopWait;
    // The status reads both from other threads.
    std::atomic<int> listener{-1};
    std::atomic<std::uint16_t> port{0};
    ClientFilter filter;
    std::string listenAddress;
    // Under TLS: this side's certificate, and the CA of the clients'.
    std::shared_ptr<const TlsCredentials> tls;
    RefusalLog refusals;
    WaitingPerClient waiting;
    std::size_t mostConnections = 0;
    AcceptTrouble trouble;
    // Last: its threads go before what they use.
    ConnectionThreads threads;
};

ConnectionThreads::Accepted DoorlockServer::Impl::Accept() {
    for (;;) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (threads.Stopping()) {
            if (fd >= 0)
                ::close(fd);
            return {};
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
        PeerAddress peer = PeerAddress::From(reinterpret_cast<sockaddr*>(&address), length);
        if (!Admits(peer)) {
            refusals.Refused(RefusalLog::Kind::Address, peer.Text());
            ::close(fd);
            continue;
        }
        return {fd, std::move(peer)};
    }
}

void DoorlockServer::Impl::Serve(ConnectionThreads::Connection& connection) {
    using namespace std::chrono;
    const int fd = connection.Fd();
    // The whole request within the time-out, however it trickles in: a
    // silent client must not hold a descriptor and a thread for ever. Under
    // TLS the handshake counts too.
    const Deadline deadline(milliseconds(
        std::max<std::int32_t>(context.SysOption.RequestTimeoutMs, MinimumRequestTimeout.count())));
    PeerIdentity identity{connection.Peer().Text(), {}};
    std::optional<TlsSession> session;
    if (tls) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        session.emplace(TlsSession::Server(fd, tls));
        try {
            session->Handshake(deadline);
        } catch (const TlsError& e) {
            // A client that went or kept silent is closed unlogged, as a
            // plain one would be.
            if (e.Why == TlsError::Cause::Refused)
                refusals.Refused(RefusalLog::Kind::Tls, identity.Address, e.what());
            return;
        }
        identity.CertificateSubject = session->PeerSubject();
    }
    TDoorlockMessageHandler handler(context, cards);
    RequestFramer framer;
    char chunk[4096];
    while (framer.GetState() == RequestFramer::State::NeedMore) {
        if (session) {
            const auto n = session->Recv(chunk, sizeof chunk, deadline);
            if (!n || *n == 0)
                return;
            framer.Feed(std::string_view(chunk, *n));
            continue;
        }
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
    // What the request makes the log write counts against its client.
    const PeerScope peer("XML客户端 " + identity.Address);
    if (session)
        context.LogFile.WriteLog("TLS客户端 " + identity.Address +
                                 (identity.CertificateSubject.empty()
                                      ? std::string()
                                      : "，证书 " + ShowControlBytes(identity.CertificateSubject)));
    SocketConnection plainReply(fd, identity);
    std::optional<TlsConnection> tlsReply;
    if (session)
        tlsReply.emplace(*session, identity);
    ReplyConnection& reply = session ? static_cast<ReplyConnection&>(*tlsReply) : plainReply;
    {
        const WaitingPerClient::Turn turn(waiting, identity.Address);
        const std::string text = DecodeUtf8(framer.Message());
        if (turn)
            handler.HandleRequest(reply, text);
        else
            handler.HandleRefused(reply, text,
                                  "同一地址已有 " + std::to_string(MostWaitingPerClient) +
                                      " 个请求在等发卡器，本请求立即答复失败: " + identity.Address);
    }
    if (session)
        session->End(Deadline(milliseconds(1000)));

    // Take what the client already sent past its request, so that closing
    // sends an orderly end rather than a reset that could lose the reply.
    for (int i = 0; i < 16; ++i)
        if (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) <= 0)
            break;
}

void DoorlockServer::Impl::ReadSettings() {
    const TSysOption& option = context.SysOption;
    listenAddress = option.ListenAddress.empty() ? "0.0.0.0" : option.ListenAddress;
    if (!PeerAddress::Parse(listenAddress))
        throw ServerError("The setting ListenAddress=" + ShowControlBytes(option.ListenAddress) +
                          " in " + option.FileName +
                          " is invalid: it is one IPv4 or IPv6 address of this computer.");
    tls.reset();
    if (option.TlsCertificateFile.empty() && option.TlsKeyFile.empty()) {
        if (!option.TlsClientCaFile.empty())
            throw ServerError("The setting TlsClientCaFile in " + option.FileName +
                              " needs TlsCertificateFile and TlsKeyFile beside it.");
        return;
    }
    const std::string home = option.FileName.substr(0, option.FileName.rfind('/') + 1);
    try {
        tls = TlsCredentials::Load({PathIn(home, option.TlsCertificateFile),
                                    PathIn(home, option.TlsKeyFile),
                                    PathIn(home, option.TlsClientCaFile)},
                                   {"TlsCertificateFile", "TlsKeyFile", "TlsClientCaFile"});
    } catch (const TlsError& e) {
        throw ServerError(e.what());
    }
}

void DoorlockServer::Impl::Listen() {
    const TSysOption& option = context.SysOption;
    const std::int32_t portNo = option.DoorlockPortNo;
    if (option.UnreadDoorlockPortNo)
        throw ServerError(InvalidPortText(option, ShowControlBytes(*option.UnreadDoorlockPortNo)));
    if (portNo < 1 || portNo > 65535)
        throw ServerError(InvalidPortText(option, std::to_string(portNo)));
    ReadSettings();
    int error = 0;
    UniqueFd fd =
        ListenTcp(listenAddress, static_cast<std::uint16_t>(portNo), ListenBacklog, 0, error);
    if (!fd.Valid()) {
        if (error == EADDRINUSE)
            throw PortInUseError(BindErrorText);
        if (error == EADDRNOTAVAIL)
            throw ServerError("The setting ListenAddress=" + listenAddress + " in " +
                              option.FileName + " is no address of this computer.");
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

DoorlockServer::DoorlockServer(const HandlerContext& context, CardService& cards,
                               std::chrono::milliseconds stopWait)
    : impl_(std::make_unique<Impl>(context, cards, stopWait)) {}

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
    if (impl_->filter.IsEmpty())
        log.WriteLog("AllowedClients: 未设置，只服务本机（回环地址）");
    else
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
    const XmlPortExposure exposure = Exposure();
    if (exposure.Admits == XmlPortExposure::Clients::Everyone)
        log.WriteLog(std::string("警告：AllowedClients=*，门锁接口对所有地址开放") +
                     (exposure.ClientCertificates
                          ? "，凭客户端证书识别请求方"
                          : "，能连到本机的任何人都能发卡；请改为只填PMS的地址"));
    if (!impl_->context.SysOption.ListenAddress.empty())
        log.WriteLog("门锁接口只监听地址 " + impl_->listenAddress);
    if (exposure.Tls)
        log.WriteLog(std::string("门锁接口只接受TLS连接") +
                     (exposure.ClientCertificates ? "，客户端须出示 TlsClientCaFile 签发的证书"
                                                  : "，不要求客户端证书"));
    // Said only once it is true: a port refused shows no start line.
    sink.AddLine(StartLine);
    log.WriteLog("门锁接口监听服务器已经启动，端口 " + std::to_string(impl_->port));
}

void DoorlockServer::StopServer(MessageSink& sink) {
    BeginStop();
    FinishStopOrThrow(sink, std::chrono::steady_clock::now() + impl_->stopWait);
}

void DoorlockServer::BeginStop() {
    // Requests waiting for the encoder are answered as failed at once;
    // only the one in the encoder is waited for.
    impl_->context.Gate.Close();
    impl_->StopAccepting();
    impl_->threads.CloseUnservedConnections();
}

bool DoorlockServer::FinishStop(MessageSink& sink, std::chrono::steady_clock::time_point deadline) {
    try {
        FinishStopOrThrow(sink, deadline);
        return true;
    } catch (const ServerError&) {
        return false;
    }
}

WayState DoorlockServer::State() const {
    WayState state;
    state.Name = Name();
    state.Running = Active();
    state.State = state.Running ? "listening" : "stopped";
    const XmlPortExposure exposure = Exposure();
    state.Transport = exposure.Tls ? "tls" : "plain";
    state.KnownBy = exposure.ClientCertificates ? "certificate" : "address";
    state.BindAddress = exposure.BindAddress;
    state.Warning = exposure.Warning();
    return state;
}

void DoorlockServer::FinishStopOrThrow(MessageSink& sink,
                                       std::chrono::steady_clock::time_point deadline) {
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

XmlPortExposure DoorlockServer::Exposure() const {
    XmlPortExposure exposure;
    exposure.BindAddress = HostPortText(impl_->listenAddress, impl_->port);
    exposure.Tls = impl_->tls != nullptr;
    exposure.ClientCertificates = impl_->tls && impl_->tls->VerifiesPeers();
    exposure.Admits = impl_->filter.IsEmpty()         ? XmlPortExposure::Clients::ThisComputer
                      : impl_->filter.NamesEveryone() ? XmlPortExposure::Clients::Everyone
                                                      : XmlPortExposure::Clients::Listed;
    return exposure;
}

std::size_t DoorlockServer::ConnectionCount() const {
    return impl_->threads.ConnectionCount();
}

std::size_t DoorlockServer::ThreadCount() const {
    return impl_->threads.ThreadCount();
}

} // namespace keyvane
