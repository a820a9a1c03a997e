/*
 * Binds a loopback listener to port 0 so the kernel picks the port, reads that port back, and
 * serves on its own thread until the destructor sets stop_ and joins.
 */
#include "support/FakeDesk.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>
#include <vector>

namespace keyvane::test {

FakeDesk::FakeDesk(std::string reply)
    : reply_(std::move(reply)), listen_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listen_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_.Get(), 8) != 0 ||
        ::getsockname(listen_.Get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
        throw std::runtime_error("the fake desk cannot listen");
    // Taken from getsockname, because the bind asked for port 0.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

FakeDesk::~FakeDesk() {
    stop_ = true;
    thread_.join();
}

void FakeDesk::Serve() {
    std::vector<UniqueFd> held;
    while (!stop_) {
        pollfd p{listen_.Get(), POLLIN, 0};
        // The 20 ms timeout lets the loop notice stop_ soon after the destructor sets it.
        if (::poll(&p, 1, 20) <= 0)
            continue;
        UniqueFd fd(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string request;
        char chunk[512];
        // Reads until a zero byte arrives or the peer ends or fails. The request's bytes are never
        // inspected.
        while (request.find('\0') == std::string::npos) {
            const ssize_t n = ::recv(fd.Get(), chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            request.append(chunk, static_cast<std::size_t>(n));
        }
        ++requests_;
        if (reply_.empty()) {
            // With no reply, every connection stays open in `held` until Serve returns.
            held.push_back(std::move(fd));
            continue;
        }
        const std::string bytes = reply_ + '\0';
        ::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
}

} // namespace keyvane::test
