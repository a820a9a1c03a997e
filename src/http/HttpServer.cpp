#include "http/HttpServer.h"

#include "common/ClientFilter.h"
#include "common/OpenFiles.h"
#include "common/PeerScope.h"
#include "common/TcpSocket.h"
#include "http/HttpApi.h"
#include "http/HttpRefusalLog.h"
#include "tls/TlsPriority.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

namespace keyvane {
namespace {

// Threads that poll the connections; none of them waits for an encoder.
constexpr unsigned PollThreads = 2;
// The request line and the headers of one request.
constexpr std::size_t HeaderMemory = 32 * 1024;
// Handshakes waiting for accept(); the kernel caps it at somaxconn. A short
// queue drops a kiosk's SYN while a flood's fill it, and a dropped SYN is
// retried only after a second or more.
constexpr unsigned ListenBacklog = 4096;

// Connections at once: MaxConnections, but never so many descriptors that
// the XML port and the FIAS link, which share the process's limit, find
// none left. The API takes at most three quarters of what the limit leaves
// beyond the descriptors the rest of the desk keeps.
unsigned ConnectionLimit(std::int32_t configured) {
    const auto spare = SpareDescriptors();
    if (!spare)
        return static_cast<unsigned>(configured);
    return static_cast<unsigned>(
        std::clamp<std::size_t>(*spare / 4 * 3, 1, static_cast<std::size_t>(configured)));
}

std::string ReadPem(const std::string& path, const char* key) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in)
        text << in.rdbuf();
    if (!in || text.str().empty())
        throw HttpServerError(std::string("The ") + key + " " + path +
                              " of [HttpOption] cannot be read.");
    return text.str();
}

// One request on its way: the body as it comes, then the answer.
struct Exchange {
    // The request line came; headers and body are due within
    // RequestTimeoutMs of it.
    std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
    bool Begun = false; // the headers are read
    HttpRequest Request;
    std::mutex Mutex;
    bool Handed = false;    // to the API
    bool Suspended = false; // waiting for its encoder
    std::optional<HttpResponse> Ready;
};

bool IsLoopback(const sockaddr* address) {
    if (!address)
        return false;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
            return v6->sin6_addr.s6_addr[12] == 127;
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

// The headers that say where a request's body ends. Two lengths, or a
// length beside chunked, are read one way here and maybe another by a
// proxy in front: the bytes past the end one of them takes would be read
// as a request of their own.
struct Framing {
    int Lengths = 0, Encodings = 0;
    bool Ambiguous() const { return Lengths > 1 || Encodings > 1 || (Lengths && Encodings); }
};

MHD_Result CountFraming(void* framing, MHD_ValueKind, const char* name, const char*) {
    auto& f = *static_cast<Framing*>(framing);
    if (::strcasecmp(name, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0)
        ++f.Lengths;
    else if (::strcasecmp(name, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0)
        ++f.Encodings;
    return MHD_YES;
}

bool IsUnspecifiedV6(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET6)
        return false;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
}

} // namespace

struct HttpServer::Impl {
    HttpOptions options;
    ClientFilter filter;
    HttpApi& api;
    std::string certificate, key;
    MHD_Daemon* daemon = nullptr;
    std::uint16_t port = 0;
    // Requests that went to an encoder and whose answer has not all gone
    // out yet: a stop waits for them, not only for the encoder.
    std::mutex mutex;
    std::condition_variable answered;
    int waiting = 0;

    // Requests whose headers or body are still coming, with their
    // connections' sockets. libmicrohttpd's time-out is on silence only,
    // and a request is seen here only once its headers are all in: a
    // client that sends a byte now and then would hold its connection, and
    // a share of the limits, for as long as it likes. The sweeper cuts
    // each at RequestTimeoutMs from its first line; the entry goes before
    // libmicrohttpd closes the socket (Completed), so a socket cut is
    // always still the request's own.
    std::mutex comingMutex;
    std::unordered_map<const Exchange*, int> coming;
    std::condition_variable sweepWake;
    bool sweepStop = false;
    std::thread sweeper;

    void Arrived(const Exchange* exchange) {
        std::lock_guard lock(comingMutex);
        coming.erase(exchange);
    }

    void Sweep() {
        const auto limit = std::chrono::milliseconds(options.RequestTimeoutMs);
        const auto tick = std::clamp<std::chrono::milliseconds>(
            limit / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
        std::unique_lock lock(comingMutex);
        while (!sweepWake.wait_for(lock, tick, [this] { return sweepStop; })) {
            const auto now = std::chrono::steady_clock::now();
            for (auto it = coming.begin(); it != coming.end();) {
                if (now - it->first->Started > limit) {
                    // libmicrohttpd sees the end and closes the connection.
                    ::shutdown(it->second, SHUT_RDWR);
                    it = coming.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    void StopSweeping() {
        {
            std::lock_guard lock(comingMutex);
            sweepStop = true;
        }
        sweepWake.notify_all();
        if (sweeper.joinable())
            sweeper.join();
    }

    ~Impl() { StopSweeping(); }

    bool WaitForAnswers(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex);
        return answered.wait_until(lock, deadline, [this] { return waiting == 0; });
    }

    Impl(const HttpOptions& o, const std::string& allowed, HttpApi& a)
        : options(o), filter(ClientFilter::Parse(allowed)), api(a) {}

    bool Admits(const sockaddr* address) const {
        if (filter.AllowsEveryone())
            return true;
        if (address->sa_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
            return filter.Allows(ntohl(v4->sin_addr.s_addr));
        }
        if (address->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
            if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
                std::uint32_t v4 = 0;
                std::memcpy(&v4, &v6->sin6_addr.s6_addr[12], 4);
                return filter.Allows(ntohl(v4));
            }
        }
        // The list holds IPv4 addresses only.
        return false;
    }

    static MHD_Result Accept(void* self, const sockaddr* address, socklen_t) {
        Impl& impl = *static_cast<Impl*>(self);
        if (impl.Admits(address))
            return MHD_YES;
        impl.api.Refusals().Refused(HttpRefusalLog::Kind::Address, AddressText(address));
        return MHD_NO;
    }

    // Called once the request line is read; what it returns is the
    // request's state in Serve and Completed.
    static void* RequestLine(void* self, const char*, MHD_Connection* connection) {
        Impl& impl = *static_cast<Impl*>(self);
        auto exchange = std::make_shared<Exchange>();
        if (const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
            std::lock_guard lock(impl.comingMutex);
            impl.coming.emplace(exchange.get(), info->connect_fd);
        }
        return new std::shared_ptr<Exchange>(std::move(exchange));
    }

    static void Completed(void* self, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
        auto* exchange = static_cast<std::shared_ptr<Exchange>*>(*state);
        if (!exchange)
            return;
        static_cast<Impl*>(self)->Arrived(exchange->get());
        bool suspended = false;
        {
            std::lock_guard lock((*exchange)->Mutex);
            suspended = (*exchange)->Suspended;
        }
        delete exchange;
        *state = nullptr;
        if (suspended) {
            Impl& impl = *static_cast<Impl*>(self);
            {
                std::lock_guard lock(impl.mutex);
                --impl.waiting;
            }
            impl.answered.notify_all();
        }
    }

    MHD_Result Queue(MHD_Connection* connection, const HttpResponse& answer) const {
        MHD_Response* response = MHD_create_response_from_buffer(
            answer.Body.size(), const_cast<char*>(answer.Body.data()), MHD_RESPMEM_MUST_COPY);
        if (!response)
            return MHD_NO;
        if (!answer.ContentType.empty())
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                    answer.ContentType.c_str());
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        // No answer is framed by another site or read as another type than
        // it says; under TLS a browser keeps to HTTPS.
        MHD_add_response_header(response, MHD_HTTP_HEADER_X_FRAME_OPTIONS, "DENY");
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        if (options.Tls())
            MHD_add_response_header(response, MHD_HTTP_HEADER_STRICT_TRANSPORT_SECURITY,
                                    "max-age=31536000");
        for (const auto& [name, value] : answer.Headers)
            MHD_add_response_header(response, name.c_str(), value.c_str());
        const MHD_Result queued =
            MHD_queue_response(connection, static_cast<unsigned>(answer.Status), response);
        MHD_destroy_response(response);
        return queued;
    }

    static std::string Header(MHD_Connection* connection, const char* name) {
        const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
        return value ? value : "";
    }

    static MHD_Result Serve(void* self, MHD_Connection* connection, const char* url,
                            const char* method, const char*, const char* upload,
                            std::size_t* uploadSize, void** state) {
        Impl& impl = *static_cast<Impl*>(self);
        if (!*state) // not from RequestLine: nothing to answer it with
            return MHD_NO;
        const std::shared_ptr<Exchange> exchange = *static_cast<std::shared_ptr<Exchange>*>(*state);
        // Past its time between two of the sweeper's looks; one that waits
        // for an encoder is not cut.
        if (!exchange->Handed && std::chrono::steady_clock::now() - exchange->Started >
                                     std::chrono::milliseconds(impl.options.RequestTimeoutMs))
            return MHD_NO;
        if (!exchange->Begun) {
            exchange->Begun = true;
            HttpRequest& r = exchange->Request;
            r.Method = method;
            r.Path = url;
            r.Authorization = Header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
            r.AcceptLanguage = Header(connection, MHD_HTTP_HEADER_ACCEPT_LANGUAGE);
            r.IdempotencyKey = Header(connection, "Idempotency-Key");
            r.Cookie = Header(connection, MHD_HTTP_HEADER_COOKIE);
            r.ContentType = Header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
            r.Host = Header(connection, MHD_HTTP_HEADER_HOST);
            r.Origin = Header(connection, MHD_HTTP_HEADER_ORIGIN);
            r.FetchSite = Header(connection, "Sec-Fetch-Site");
            r.Secure = impl.options.Tls();
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            r.FromLoopback = info && IsLoopback(info->client_addr);
            r.Peer = AddressText(info ? info->client_addr : nullptr);
            // Refused unread, and the connection closed: nothing after the
            // headers can be told from the next request.
            Framing framing;
            MHD_get_connection_values(connection, MHD_HEADER_KIND, &CountFraming, &framing);
            if (framing.Ambiguous()) {
                HttpResponse refused = impl.api.Problem(HttpProblem::BadFraming, r);
                refused.Headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
                return impl.Queue(connection, refused);
            }
            // A body announced over the bound is not read at all.
            const std::string length = Header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
            std::uint64_t announced = 0;
            const auto [end, ec] =
                std::from_chars(length.data(), length.data() + length.size(), announced);
            if (!length.empty() && (ec == std::errc::result_out_of_range ||
                                    (ec == std::errc() && announced > HttpOptions::MaxBody)))
                return impl.Queue(connection, impl.api.Problem(HttpProblem::BodyTooLarge, r));
            return MHD_YES;
        }
        HttpRequest& r = exchange->Request;
        if (*uploadSize != 0) {
            if (r.Body.size() + *uploadSize > HttpOptions::MaxBody)
                r.BodyTooLarge = true;
            else
                r.Body.append(upload, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        std::unique_lock lock(exchange->Mutex);
        if (exchange->Ready)
            return impl.Queue(connection, *exchange->Ready);
        if (exchange->Handed)
            return MHD_YES;
        exchange->Handed = true;
        impl.Arrived(exchange.get());
        // What the request makes the log write counts against its client,
        // also on the encoder's thread that serves it.
        const PeerScope peer("HTTP客户端 " + r.Peer);
        // The answer may come before the connection is suspended: it waits
        // for the lock held here until it is.
        std::optional<HttpResponse> answer =
            impl.api.Handle(r, [exchange, connection](HttpResponse response) {
                std::lock_guard done(exchange->Mutex);
                exchange->Ready = std::move(response);
                if (exchange->Suspended)
                    MHD_resume_connection(connection);
            });
        if (answer)
            return impl.Queue(connection, *answer);
        {
            std::lock_guard count(impl.mutex);
            ++impl.waiting;
        }
        MHD_suspend_connection(connection);
        exchange->Suspended = true;
        return MHD_YES;
    }
};

HttpServer::HttpServer(const HttpOptions& options, std::string allowedClients, HttpApi& api)
    : impl_(std::make_unique<Impl>(options, allowedClients, api)) {}

HttpServer::~HttpServer() {
    if (impl_->daemon) {
        impl_->api.BeginStop();
        impl_->api.WaitForRequests(std::chrono::steady_clock::time_point::max());
        impl_->WaitForAnswers(std::chrono::steady_clock::time_point::max());
        MHD_stop_daemon(impl_->daemon);
    }
}

void HttpServer::Start() {
    const HttpOptions& o = impl_->options;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(o.Port);
    if (::getaddrinfo(o.Host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        throw HttpServerError("The HTTP API cannot listen on " + o.Host + ":" + port +
                              ": no such address.");
    sockaddr_storage address{};
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);

    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    // [::] is every address of both families, as it is for the XML port.
    if (IsUnspecifiedV6(address))
        flags |= MHD_USE_DUAL_STACK;
    else if (address.ss_family == AF_INET6)
        flags |= MHD_USE_IPv6;
    if (o.Tls()) {
        impl_->certificate = ReadPem(o.CertificateFile, "CertificateFile");
        impl_->key = ReadPem(o.KeyFile, "KeyFile");
        flags |= MHD_USE_TLS;
    }
    const unsigned timeout = static_cast<unsigned>((o.RequestTimeoutMs + 999) / 1000);
    std::vector<MHD_OptionItem> items = {
        {MHD_OPTION_SOCK_ADDR, 0, &address},
        {MHD_OPTION_CONNECTION_LIMIT, ConnectionLimit(o.MaxConnections), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, o.MaxConnectionsPerClient, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, timeout, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, HeaderMemory, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, PollThreads, nullptr},
        {MHD_OPTION_LISTEN_BACKLOG_SIZE, ListenBacklog, nullptr},
        // HTTP/1.1 without Host, and blanks in the path or in a header's
        // name, refused.
        {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::RequestLine), impl_.get()},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::Completed), impl_.get()},
    };
    if (o.Tls()) {
        items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, impl_->certificate.data()});
        items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, impl_->key.data()});
        // The versions and suites of every port, not libmicrohttpd's own.
        items.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(TlsPriority())});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});
    impl_->daemon = MHD_start_daemon(flags, 0, &Impl::Accept, impl_.get(), &Impl::Serve,
                                     impl_.get(), MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
    if (!impl_->daemon)
        throw HttpServerError("The HTTP API cannot listen on " + o.Host + ":" + port +
                              (o.Tls() ? " (is the certificate and its key in PEM?)" : "") +
                              ": the address or port is in use or not this machine's.");
    if (const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT))
        impl_->port = info->port;
    impl_->sweepStop = false;
    impl_->sweeper = std::thread([impl = impl_.get()] { impl->Sweep(); });
}

bool HttpServer::Stop(std::chrono::steady_clock::time_point deadline) {
    impl_->api.BeginStop();
    if (!impl_->daemon)
        return true;
    if (!impl_->api.WaitForRequests(deadline) || !impl_->WaitForAnswers(deadline))
        return false;
    MHD_stop_daemon(impl_->daemon);
    impl_->StopSweeping();
    impl_->daemon = nullptr;
    impl_->port = 0;
    return true;
}

std::uint16_t HttpServer::Port() const {
    return impl_->port;
}

std::string HttpServer::StartLine() const {
    const HttpOptions& o = impl_->options;
    const bool v6 = o.Host.find(':') != std::string::npos;
    return std::string("HTTP API listening on ") + (o.Tls() ? "https://" : "http://") +
           (v6 ? "[" + o.Host + "]" : o.Host) + ":" + std::to_string(impl_->port);
}

} // namespace keyvane
