#include "server/DoorlockServer.h"

#include "common/Utf8.h"
#include "device/CardOperations.h"
#include "server/ClientFilter.h"
#include "server/DoorlockMessageHandler.h"
#include "server/MessageSink.h"
#include "server/RequestFramer.h"
#include "store/LogFile.h"
#include "store/SysOption.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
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
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::system_error(errno, std::generic_category(), "send");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_;
};

std::string InvalidPortText(const TSysOption& option, std::int32_t port) {
    return "The port setting DoorlockPortNo=" + std::to_string(port) + " in " + option.FileName +
           " is invalid: a port is a number from 1 to 65535.";
}

} // namespace

struct DoorlockServer::Impl {
    // A connection thread. One of them at a time leads: it waits in accept,
    // and the connection it accepts is its own to serve, once it has handed
    // the lead on. Between two connections a thread waits on `Wake` for the
    // lead, for a while.
    struct Worker {
        Impl* Owner = nullptr;
        pthread_t Thread{};
        std::condition_variable Wake;
        int Fd = -1;       // the connection it serves; -1 when it has none
        bool Lead = false; // handed the lead while waiting
        bool Quit = false; // leave instead of waiting for the lead
        // The whole request has arrived: a stop lets it be served and answered.
        std::atomic<bool> Serving{false};
        std::list<Worker>::iterator Self;
    };

    Impl(const HandlerContext& c, std::chrono::milliseconds wait) : context(c), stopWait(wait) {}

    // Each called with `mutex` held.
    bool StartThread(); // the new thread leads
    void HandOnTheLead();
    void CloseUnservedConnections();
    void WaitForThreadsToEnd(std::unique_lock<std::mutex>& lock);

    static void* ThreadMain(void* arg);
    void Work(Worker& w);
    // Accepts the next connection that the filter lets in; -1 once stopping.
    int Accept();
    void Serve(Worker& w, int fd);
    void StopAccepting();

    const HandlerContext& context;
    const std::chrono::milliseconds stopWait;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::uint16_t port = 0;
    ClientFilter filter;

    mutable std::mutex mutex;
    std::condition_variable connectionFinished;
    std::list<Worker> workers;
    std::vector<Worker*> waiting;
    bool led = false;          // a thread leads or has been handed the lead
    std::size_t accepting = 0; // threads inside accept
    std::size_t running = 0;   // connections taken by a thread and not finished
    std::size_t alive = 0;     // threads that have not yet returned
    // The thread that ended last: the next one to end joins it, so ended
    // threads never pile up unjoined.
    Worker* ended = nullptr;
};

bool DoorlockServer::Impl::StartThread() {
    Worker& w = workers.emplace_back();
    w.Owner = this;
    w.Self = std::prev(workers.end());
    w.Lead = true;
    pthread_attr_t attr;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setstacksize(&attr, ConnectionStackSize);
        started = pthread_create(&w.Thread, &attr, &Impl::ThreadMain, &w) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        workers.erase(w.Self);
        return false;
    }
    ++alive;
    led = true;
    return true;
}

void DoorlockServer::Impl::HandOnTheLead() {
    if (stopping)
        return;
    if (!waiting.empty()) {
        Worker* next = waiting.back();
        waiting.pop_back();
        next->Lead = true;
        led = true;
        next->Wake.notify_one();
        return;
    }
    // No thread to spare: a new one. Should that fail, the thread that ends
    // its connection first takes the lead again.
    StartThread();
}

void* DoorlockServer::Impl::ThreadMain(void* arg) {
    // The worker stays in the list until this thread has been joined.
    auto* w = static_cast<Worker*>(arg);
    w->Owner->Work(*w);
    return nullptr;
}

int DoorlockServer::Impl::Accept() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (stopping) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        if (fd < 0) {
            // Out of descriptors or memory: give the running connections a
            // moment to end instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (!filter.AllowsEveryone() &&
            (peer.sin_family != AF_INET || !filter.Allows(ntohl(peer.sin_addr.s_addr)))) {
            char address[INET_ADDRSTRLEN] = "?";
            ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
            context.LogFile.WriteLog(std::string("拒绝未授权的客户端连接: ") + address);
            ::close(fd);
            continue;
        }
        return fd;
    }
}

void DoorlockServer::Impl::Work(Worker& w) {
    std::unique_lock lock(mutex);
    for (;;) {
        // Leading: the next connection is this thread's.
        w.Lead = false;
        if (stopping) {
            led = false;
            break;
        }
        ++accepting;
        lock.unlock();
        const int fd = Accept();
        lock.lock();
        --accepting;
        if (fd < 0) {
            led = false;
            connectionFinished.notify_all();
            break;
        }
        w.Fd = fd;
        w.Serving = false;
        ++running;
        led = false;
        // Someone else accepts from now on, so that this connection, however
        // long it lasts, holds nobody up.
        HandOnTheLead();
        lock.unlock();
        try {
            Serve(w, fd);
        } catch (...) {
            // A connection that fails ends quietly; the server goes on.
        }
        lock.lock();
        // Closed under the lock, so that a stop never shuts down a
        // descriptor number that has been handed out again.
        ::close(fd);
        w.Fd = -1;
        w.Serving = false;
        --running;
        connectionFinished.notify_all();
        if (stopping || w.Quit)
            break;
        if (!led) {
            led = true;
            continue; // nobody leads (no thread could be started): this one does
        }
        if (waiting.size() >= MaxWaitingThreads)
            break;
        waiting.push_back(&w);
        w.Wake.wait_for(lock, ThreadWaitTime, [&] { return w.Lead || w.Quit; });
        if (w.Lead)
            continue;
        std::erase(waiting, &w);
        break;
    }
    Worker* previous = ended;
    ended = &w;
    if (previous) {
        lock.unlock();
        pthread_join(previous->Thread, nullptr);
        lock.lock();
        workers.erase(previous->Self);
    }
    --alive;
    connectionFinished.notify_all();
}

void DoorlockServer::Impl::Serve(Worker& w, int fd) {
    TDoorlockMessageHandler handler(context);
    RequestFramer framer;
    char chunk[4096];
    while (framer.GetState() == RequestFramer::State::NeedMore) {
        // No time-out: a silent client keeps its connection until it or the
        // server closes it.
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        framer.Feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    if (framer.GetState() != RequestFramer::State::Complete)
        return;
    // From here a stop lets the request be served and answered. A stop that
    // began before this mark finds the connection unmarked and closes it.
    w.Serving = true;
    if (stopping)
        return;
    SocketConnection connection(fd);
    handler.HandleRequest(connection, DecodeUtf8(framer.Message()));

    // Take what the client already sent past its request, so that closing
    // sends an orderly end rather than a reset that could lose the reply.
    for (int i = 0; i < 16; ++i)
        if (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) <= 0)
            break;
}

void DoorlockServer::Impl::StopAccepting() {
    if (listener < 0)
        return;
    {
        std::unique_lock lock(mutex);
        stopping = true;
        // Wakes the leading thread from its blocking accept; a thread handed
        // the lead meanwhile sees `stopping` before it would accept.
        ::shutdown(listener, SHUT_RDWR);
        connectionFinished.wait(lock, [this] { return accepting == 0; });
    }
    ::close(listener);
    listener = -1;
    port = 0;
}

void DoorlockServer::Impl::CloseUnservedConnections() {
    stopping = true;
    for (Worker& w : workers) {
        // A request being served goes on to its reply; one still being read
        // is cut off, before anything was done for it.
        if (w.Fd >= 0 && !w.Serving)
            ::shutdown(w.Fd, SHUT_RDWR);
    }
    for (Worker* w : waiting) {
        w->Quit = true;
        w->Wake.notify_one();
    }
}

void DoorlockServer::Impl::WaitForThreadsToEnd(std::unique_lock<std::mutex>& lock) {
    CloseUnservedConnections();
    connectionFinished.wait(lock, [this] { return alive == 0; });
    if (ended) {
        pthread_join(ended->Thread, nullptr);
        ended = nullptr;
    }
    workers.clear();
}

DoorlockServer::DoorlockServer(const HandlerContext& context, std::chrono::milliseconds stopWait)
    : impl_(std::make_unique<Impl>(context, stopWait)) {}

DoorlockServer::~DoorlockServer() {
    impl_->StopAccepting();
    std::unique_lock lock(impl_->mutex);
    impl_->WaitForThreadsToEnd(lock);
}

void DoorlockServer::StartServer(MessageSink& sink) {
    if (impl_->listener >= 0)
        return;
    const TSysOption& option = impl_->context.SysOption;
    const std::int32_t portNo = option.DoorlockPortNo;
    sink.AddLine(StartLine);

    std::vector<std::string> invalid;
    impl_->filter = ClientFilter::Parse(option.AllowedClients, &invalid);
    for (const std::string& entry : invalid)
        impl_->context.LogFile.WriteLog("AllowedClients 中无法识别的地址: " + entry);

    if (portNo < 1 || portNo > 65535)
        throw ServerError(InvalidPortText(option, portNo));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw ServerError(BindErrorText);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(portNo));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, ListenBacklog) != 0) {
        ::close(fd);
        throw ServerError(BindErrorText);
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);

    impl_->port = ntohs(address.sin_port);
    impl_->listener = fd;
    impl_->stopping = false;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->StartThread()) {
        ::close(fd);
        impl_->listener = -1;
        impl_->port = 0;
        throw ServerError(BindErrorText);
    }
}

void DoorlockServer::StopServer(MessageSink& sink) {
    impl_->StopAccepting();
    {
        std::unique_lock lock(impl_->mutex);
        impl_->CloseUnservedConnections();
        if (!impl_->connectionFinished.wait_for(lock, impl_->stopWait,
                                                [this] { return impl_->running == 0; }))
            throw ServerError(StopTimeoutText);
        impl_->WaitForThreadsToEnd(lock);
    }
    sink.AddLine(StopLine);
}

bool DoorlockServer::WaitForConnections(std::chrono::milliseconds wait) {
    std::unique_lock lock(impl_->mutex);
    return impl_->connectionFinished.wait_for(lock, wait, [this] { return impl_->running == 0; });
}

bool DoorlockServer::Active() const {
    return impl_->listener >= 0;
}

std::uint16_t DoorlockServer::Port() const {
    return impl_->port;
}

std::size_t DoorlockServer::ConnectionCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->running;
}

std::size_t DoorlockServer::ThreadCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->workers.size();
}

} // namespace keyvane
