#include "support/NetNamespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace keyvane::test {
namespace {

// The first of the usual install paths that is executable, or an empty string, which Unavailable
// takes as no ip program.
std::string IpProgram() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"})
        if (::access(path, X_OK) == 0)
            return path;
    return {};
}

std::string Dotted(std::uint32_t address) {
    in_addr a{};
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

} // namespace

std::optional<std::string> NetNamespace::Unavailable() {
    if (::geteuid() != 0)
        return "network namespaces need root, and the tests do not run as root";
    if (IpProgram().empty())
        return "no ip program (Debian's iproute2) to make a network namespace with";
    return std::nullopt;
}

NetNamespace::NetNamespace() {
    if (const auto why = Unavailable())
        throw std::runtime_error(*why);
    // Shared by every instance in the process; with the pid it keeps names apart across test
    // processes, e.g. pid 4242 and the third instance give "kvt4242x3".
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(++counter);
    name_ = "kvt" + tag;
    hostEnd_ = "kvh" + tag;
    peerEnd_ = "kvp" + tag;
    // Linux interface names hold at most 15 characters; the host and peer names are the same
    // length, so one check covers both.
    if (hostEnd_.size() > 15)
        throw std::runtime_error("interface name too long: " + hostEnd_);
    Ip({"netns", "add", name_});
    // Set only after the step succeeds, so the destructor deletes only what was made.
    made_ = true;
    Ip({"link", "add", hostEnd_, "type", "veth", "peer", "name", peerEnd_});
    linked_ = true;
    Ip({"link", "set", peerEnd_, "netns", name_});
    // A /30 of 198.18.0.0/15 that no other test of this machine holds now.
    const std::uint32_t base = (198u << 24) | (18u << 16);
    // The first block is spread by pid; 32768 blocks of 4 addresses fill the /15, which holds 2^17
    // addresses.
    const std::uint32_t start = static_cast<std::uint32_t>(::getpid() * 7 + counter) % 32768;
    bool placed = false;
    for (std::uint32_t i = 0; i < 64 && !placed; ++i) {
        const std::uint32_t block = base + ((start + i * 521) % 32768) * 4;
        // Child rather than Ip, so a non-zero status moves on to the next block instead of
        // throwing.
        Child child(IpProgram(), {"addr", "add", Dotted(block + 1) + "/30", "dev", hostEnd_}, {},
                    scratch_.Path());
        if (child.Wait() == 0) {
            hostAddress_ = Dotted(block + 1);
            peerAddress_ = Dotted(block + 2);
            placed = true;
        }
    }
    if (!placed)
        throw std::runtime_error("no free /30 of 198.18.0.0/15 for " + hostEnd_);
    // The peer side is configured with -n inside the namespace, since its end was moved there.
    Ip({"link", "set", hostEnd_, "up"});
    Ip({"-n", name_, "addr", "add", peerAddress_ + "/30", "dev", peerEnd_});
    Ip({"-n", name_, "link", "set", peerEnd_, "up"});
    // Loopback starts down in a new namespace.
    Ip({"-n", name_, "link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace() {
    // The pair goes with either end; the namespace after it.
    if (linked_) {
        // Statuses are not checked, so the destructor does not throw.
        Child child(IpProgram(), {"link", "del", hostEnd_}, {}, scratch_.Path());
        child.Wait();
    }
    if (made_) {
        Child child(IpProgram(), {"netns", "del", name_}, {}, scratch_.Path());
        child.Wait();
    }
}

// Throws with the command line rebuilt from args and ip's stderr on any non-zero status.
void NetNamespace::Ip(const std::vector<std::string>& args) {
    Child child(IpProgram(), args, {}, scratch_.Path());
    const RunResult r = child.Finish();
    if (r.Status != 0) {
        std::string command = "ip";
        for (const std::string& a : args)
            command += " " + a;
        throw std::runtime_error(command + ": " + r.Err);
    }
}

UniqueFd NetNamespace::Socket() const {
    int fd = -1;
    std::string problem;
    // A socket is of the namespace its thread was in when it was made.
    std::thread inside([&] {
        // ip netns add creates this file, which names the namespace.
        const int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            problem = std::string("setns: ") + std::strerror(errno);
            if (ns >= 0)
                ::close(ns);
            return;
        }
        ::close(ns);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            problem = std::string("socket: ") + std::strerror(errno);
    });
    inside.join();
    if (fd < 0)
        throw std::runtime_error("no socket in the namespace: " + problem);
    return UniqueFd(fd);
}

// Both timeouts are 30 s; on a refusal or timeout the socket is dropped and an invalid UniqueFd is
// returned.
UniqueFd NetNamespace::Connect(const std::string& host, std::uint16_t port) const {
    UniqueFd socket = Socket();
    timeval limit{};
    limit.tv_sec = 30;
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return UniqueFd();
    return socket;
}

// The port stays 0, so the kernel picks a free one; the backlog is 4.
UniqueFd NetNamespace::Listen() const {
    UniqueFd socket = Socket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, peerAddress_.c_str(), &address.sin_addr);
    if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.Get(), 4) != 0)
        throw std::runtime_error(std::string("cannot listen in the namespace: ") +
                                 std::strerror(errno));
    return socket;
}

std::string NetNamespace::Exchange(const std::string& host, std::uint16_t port,
                                   const std::string& request) const {
    const UniqueFd fd = Connect(host, port);
    if (!fd.Valid())
        throw std::runtime_error("cannot connect from the namespace to " + host + ":" +
                                 std::to_string(port));
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a failed send stops sending, and
    // whatever then comes back is still read.
    for (std::string_view rest = request; !rest.empty();) {
        const ssize_t n = ::send(fd.Get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string received;
    char chunk[4096];
    // Reads until the server closes, an error occurs, or the 30 s receive timeout passes; all
    // three end the loop the same way.
    for (;;) {
        const ssize_t n = ::recv(fd.Get(), chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        received.append(chunk, static_cast<std::size_t>(n));
    }
    return received;
}

void NetNamespace::CutLink() {
    // The host end stays up and addressed, but with one end of the pair down the pair carries
    // nothing.
    Ip({"-n", name_, "link", "set", peerEnd_, "down"});
}

} // namespace keyvane::test
