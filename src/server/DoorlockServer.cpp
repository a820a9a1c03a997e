#include "server/DoorlockServer.h"

#include "common/Utf8.h"
#include "server/ClientFilter.h"
#include "server/DoorlockMessageHandler.h"
#include "server/MessageSink.h"
#include "server/RequestFramer.h"
#include "store/LogFile.h"
#include "store/SysOption.h"

#include <asio.hpp>

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace keyvane {
namespace {

constexpr const char* StartLine = "门锁接口监听服务器已经启动...";
constexpr const char* StopLine = "接口监听服务器已经停止。";
constexpr const char* BindErrorText = "Could not bind socket. Address and port are already in use.";
constexpr const char* StopTimeoutText = "Terminate Thread Timeout";

using asio::ip::tcp;

class SocketConnection final : public ReplyConnection {
  public:
    explicit SocketConnection(tcp::socket& socket) : socket_(socket) {}
    void Send(std::string_view bytes) override {
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
    }

  private:
    tcp::socket& socket_;
};

} // namespace

struct DoorlockServer::Impl {
    struct Connection {
        std::unique_ptr<tcp::socket> Socket;
        pthread_t Thread{};
        bool Closed = false; // the socket is closed; its descriptor may be reused
    };

    struct ThreadStart {
        Impl* Server;
        std::uint64_t Id;
        tcp::socket* Socket;
    };

    Impl(const HandlerContext& c, std::chrono::milliseconds wait) : context(c), stopWait(wait) {}

    void AcceptLoop();
    void StartConnection(tcp::socket socket);
    static void* ConnectionThread(void* arg);
    void TCPServerExecute(tcp::socket& socket);
    void FinishConnection(std::uint64_t id);
    void StopAccepting();
    void ShutDownOpenConnections();
    // Joins the threads that have finished; called with `mutex` held.
    void ReapFinished();

    const HandlerContext& context;
    const std::chrono::milliseconds stopWait;
    asio::io_context io;
    std::optional<tcp::acceptor> acceptor;
    std::thread acceptThread;
    std::atomic<bool> stopping{false};
    std::uint16_t port = 0;
    ClientFilter filter;

    mutable std::mutex mutex;
    std::condition_variable connectionFinished;
    std::map<std::uint64_t, Connection> connections;
    // Connections whose thread has nothing left to do but return, so that
    // reaping never walks the idle ones.
    std::vector<std::uint64_t> finished;
    std::size_t running = 0;
    std::uint64_t nextId = 1;
};

void DoorlockServer::Impl::AcceptLoop() {
    while (!stopping) {
        tcp::socket socket(io);
        std::error_code ec;
        acceptor->accept(socket, ec);
        {
            std::lock_guard lock(mutex);
            ReapFinished();
        }
        if (stopping)
            break;
        if (ec) {
            // Out of descriptors or memory: give the running connections a
            // moment to end instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (!filter.AllowsEveryone()) {
            const tcp::endpoint peer = socket.remote_endpoint(ec);
            const std::string address = ec ? std::string("?") : peer.address().to_string();
            if (ec || !peer.address().is_v4() || !filter.Allows(peer.address().to_v4().to_uint())) {
                context.LogFile.WriteLog("拒绝未授权的客户端连接: " + address);
                socket.close(ec);
                continue;
            }
        }
        StartConnection(std::move(socket));
    }
}

void DoorlockServer::Impl::StartConnection(tcp::socket socket) {
    std::lock_guard lock(mutex);
    const std::uint64_t id = nextId++;
    Connection& c = connections[id];
    c.Socket = std::make_unique<tcp::socket>(std::move(socket));
    // The start record belongs to the new thread once it runs.
    auto start = std::make_unique<ThreadStart>(ThreadStart{this, id, c.Socket.get()});

    pthread_attr_t attr;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setstacksize(&attr, ConnectionStackSize);
        started = pthread_create(&c.Thread, &attr, &Impl::ConnectionThread, start.get()) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        // No thread to serve it: the client sees the connection closed.
        std::error_code ec;
        c.Socket->close(ec);
        connections.erase(id);
        return;
    }
    start.release();
    ++running;
}

void* DoorlockServer::Impl::ConnectionThread(void* arg) {
    const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    try {
        start->Server->TCPServerExecute(*start->Socket);
    } catch (...) {
        // A connection that fails ends quietly; the server goes on.
    }
    start->Server->FinishConnection(start->Id);
    return nullptr;
}

void DoorlockServer::Impl::TCPServerExecute(tcp::socket& socket) {
    TDoorlockMessageHandler handler(context);
    RequestFramer framer;
    char chunk[4096];
    while (framer.GetState() == RequestFramer::State::NeedMore) {
        // No time-out: a silent client keeps its connection until it or the
        // server closes it.
        const std::size_t n = socket.read_some(asio::buffer(chunk));
        framer.Feed(std::string_view(chunk, n));
    }
    if (framer.GetState() != RequestFramer::State::Complete)
        return;
    SocketConnection connection(socket);
    handler.HandleRequest(connection, DecodeUtf8(framer.Message()));

    // Take what the client already sent past its request, so that closing
    // sends an orderly end rather than a reset that could lose the reply.
    for (int i = 0; i < 16; ++i)
        if (::recv(socket.native_handle(), chunk, sizeof chunk, MSG_DONTWAIT) <= 0)
            break;
}

void DoorlockServer::Impl::FinishConnection(std::uint64_t id) {
    std::lock_guard lock(mutex);
    Connection& c = connections.at(id);
    // Closed under the lock, so that StopServer never shuts down a
    // descriptor number that has been handed out again.
    std::error_code ec;
    c.Socket->close(ec);
    c.Closed = true;
    finished.push_back(id);
    --running;
    connectionFinished.notify_all();
}

void DoorlockServer::Impl::ReapFinished() {
    for (const std::uint64_t id : finished) {
        const auto it = connections.find(id);
        pthread_join(it->second.Thread, nullptr);
        connections.erase(it);
    }
    finished.clear();
}

void DoorlockServer::Impl::StopAccepting() {
    if (!acceptor)
        return;
    stopping = true;
    // Wakes the accepting thread from its blocking accept.
    ::shutdown(acceptor->native_handle(), SHUT_RDWR);
    if (acceptThread.joinable())
        acceptThread.join();
    std::error_code ec;
    acceptor->close(ec);
    acceptor.reset();
    port = 0;
}

void DoorlockServer::Impl::ShutDownOpenConnections() {
    std::lock_guard lock(mutex);
    // Wakes every thread blocked in a read; a thread inside the device goes
    // on until the device returns and then finds its connection gone.
    for (auto& [id, c] : connections)
        if (!c.Closed)
            ::shutdown(c.Socket->native_handle(), SHUT_RDWR);
}

DoorlockServer::DoorlockServer(const HandlerContext& context, std::chrono::milliseconds stopWait)
    : impl_(std::make_unique<Impl>(context, stopWait)) {}

DoorlockServer::~DoorlockServer() {
    impl_->StopAccepting();
    impl_->ShutDownOpenConnections();
    std::unique_lock lock(impl_->mutex);
    impl_->connectionFinished.wait(lock, [this] { return impl_->running == 0; });
    impl_->ReapFinished();
}

void DoorlockServer::StartServer(MessageSink& sink) {
    if (impl_->acceptor)
        return;
    const std::int32_t portNo = impl_->context.SysOption.DoorlockPortNo;
    sink.AddLine(StartLine);

    std::vector<std::string> invalid;
    impl_->filter = ClientFilter::Parse(impl_->context.SysOption.AllowedClients, &invalid);
    for (const std::string& entry : invalid)
        impl_->context.LogFile.WriteLog("AllowedClients 中无法识别的地址: " + entry);

    if (portNo < 0 || portNo > 65535)
        throw ServerError(BindErrorText);
    tcp::acceptor acceptor(impl_->io);
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    std::error_code ec;
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<std::uint16_t>(portNo)),
                  ec);
    if (ec)
        throw ServerError(BindErrorText);
    acceptor.listen(ListenBacklog);

    impl_->port = acceptor.local_endpoint().port();
    impl_->acceptor.emplace(std::move(acceptor));
    impl_->stopping = false;
    impl_->acceptThread = std::thread([this] { impl_->AcceptLoop(); });
}

void DoorlockServer::StopServer(MessageSink& sink) {
    impl_->StopAccepting();
    impl_->ShutDownOpenConnections();
    {
        std::unique_lock lock(impl_->mutex);
        if (!impl_->connectionFinished.wait_for(lock, impl_->stopWait,
                                                [this] { return impl_->running == 0; }))
            throw ServerError(StopTimeoutText);
        impl_->ReapFinished();
    }
    sink.AddLine(StopLine);
}

bool DoorlockServer::Active() const {
    return impl_->acceptor.has_value();
}

std::uint16_t DoorlockServer::Port() const {
    return impl_->port;
}

std::size_t DoorlockServer::ConnectionCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->running;
}

} // namespace keyvane
