// The link's TCP side in this process, over loopback: who is let in, a new
// connection that waits for its handshake before it takes the link, the
// bound on what waits to go out, and connecting to a name with two addresses.

#include "fias/FiasTransport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace keyvane {
namespace {

using namespace std::chrono_literals;
using Kind = FiasTransportEvent::Kind;
using SteadyClock = std::chrono::steady_clock;

// A peer's socket, connected from `from` (a loopback address) to 127.0.0.1:`port`.
UniqueFd ConnectFrom(const char* from, std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
        ADD_FAILURE() << "cannot connect from " << from;
    return fd;
}

// Polls the transport until it has something to tell, for at most `limit`.
std::vector<FiasTransportEvent> Next(FiasTransport& transport,
                                     std::chrono::milliseconds limit = 10s) {
    const auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
        std::vector<pollfd> fds = transport.PollFds();
        ::poll(fds.data(), fds.size(), 20);
        auto events = transport.Process(fds, SteadyClock::now());
        if (!events.empty())
            return events;
    }
    return {};
}

// Whether the peer sees its connection closed within `limit`.
bool ClosedOnPeer(const UniqueFd& fd, std::chrono::milliseconds limit = 10s) {
    pollfd p{fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    char c;
    return ::recv(fd.Get(), &c, 1, MSG_DONTWAIT) == 0;
}

TEST(FiasTransportTest, ListeningLetsInOnlyTheAllowedPeers) {
    FiasTransport transport = FiasTransport::Listening(0, ClientFilter::Parse("127.0.0.2"));
    const UniqueFd stranger = ConnectFrom("127.0.0.1", transport.ListeningPort());
    auto events = Next(transport);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].EventKind, Kind::Refused);
    EXPECT_EQ(events[0].Text, "127.0.0.1");
    EXPECT_TRUE(ClosedOnPeer(stranger));
    EXPECT_EQ(transport.Holder(), 0u);

    const UniqueFd pms = ConnectFrom("127.0.0.2", transport.ListeningPort());
    events = Next(transport);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].EventKind, Kind::Connected);
    EXPECT_FALSE(events[0].Candidate);
    EXPECT_EQ(transport.Holder(), events[0].Connection);
}

TEST(FiasTransportTest, NewConnectionTakesTheLinkOnlyWhenPromoted) {
    FiasTransport transport = FiasTransport::Listening(0);
    const UniqueFd first = ConnectFrom("127.0.0.1", transport.ListeningPort());
    const auto one = Next(transport);
    ASSERT_EQ(one.size(), 1u);
    const UniqueFd second = ConnectFrom("127.0.0.1", transport.ListeningPort());
    const auto two = Next(transport);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_TRUE(two[0].Candidate);
    EXPECT_NE(two[0].Connection, one[0].Connection);
    // The first keeps the link, and what goes to it reaches it.
    EXPECT_EQ(transport.Holder(), one[0].Connection);
    transport.Send(one[0].Connection, "\x02LA|\x03");
    char got[16] = {};
    EXPECT_EQ(::recv(first.Get(), got, sizeof got, 0), 5);

    const auto promoted = transport.Promote(two[0].Connection, SteadyClock::now());
    EXPECT_EQ(transport.Holder(), two[0].Connection);
    bool firstClosed = false;
    for (const auto& e : promoted)
        firstClosed |= e.EventKind == Kind::Closed && e.Connection == one[0].Connection;
    EXPECT_TRUE(firstClosed);
    EXPECT_TRUE(ClosedOnPeer(first));
    // Nothing meant for the closed one goes to the new holder.
    transport.Send(one[0].Connection, "\x02LA|\x03");
    EXPECT_EQ(::recv(second.Get(), got, sizeof got, MSG_DONTWAIT), -1);
}

TEST(FiasTransportTest, PeerThatReadsNothingIsLostAtTheBoundNotGrownWithout) {
    FiasTransport transport = FiasTransport::Listening(0);
    const UniqueFd pms = ConnectFrom("127.0.0.1", transport.ListeningPort());
    const auto connected = Next(transport);
    ASSERT_EQ(connected.size(), 1u);
    const std::string record = "\x02" + std::string(4000, 'x') + "\x03";
    // Far more than the socket buffers and the bound together.
    for (int i = 0; i < 2000; ++i)
        transport.Send(connected[0].Connection, record);
    const auto events = Next(transport);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].EventKind, Kind::Closed);
    EXPECT_EQ(events[0].Text, "the PMS takes nothing more");
    EXPECT_EQ(transport.Holder(), 0u);
}

TEST(FiasTransportTest, ConnectingTriesEveryAddressOfTheName) {
    // A name for ::1 and 127.0.0.1 (ctest gives one through a hosts file of
    // its own); the PMS listens on the address tried last.
    const char* given = std::getenv("KEYVANE_TWO_ADDRESS_NAME");
    const std::string name = given ? given : "localhost";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    ASSERT_EQ(::getaddrinfo(name.c_str(), "1", &hints, &found), 0);
    std::vector<int> families;
    for (addrinfo* a = found; a; a = a->ai_next)
        families.push_back(a->ai_family);
    ::freeaddrinfo(found);
    if (families.size() < 2 || families.front() == families.back())
        GTEST_SKIP() << name << " does not name both ::1 and 127.0.0.1 here";

    const int family = families.back();
    UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(address);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(address);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof a;
    }
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener.Get(), 4), 0);
    ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = family == AF_INET6
                                   ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);

    FiasTransport transport = FiasTransport::Connecting({name, port});
    const auto events = Next(transport);
    ASSERT_EQ(events.size(), 1u) << events[0].Text;
    EXPECT_EQ(events[0].EventKind, Kind::Connected) << events[0].Text;
    EXPECT_NE(transport.Holder(), 0u);
}

} // namespace
} // namespace keyvane
