// The link's TCP side under TLS in this process: a PMS is Connected only
// once its certificate has passed, and refused before anything it sent is
// read; and a path that dies while the PMS is silent is noticed (TCP
// keepalive), in both roles.

#include "fias/FiasTransport.h"
#include "tls/TlsCredentials.h"
#include "tls/TlsError.h"
#include "tls/TlsSession.h"

#include "support/NetNamespace.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <thread>

namespace keyvane::test {
namespace {

using namespace std::chrono_literals;
using Kind = FiasTransportEvent::Kind;
using SteadyClock = std::chrono::steady_clock;

// A function-local static: the certificates are built on the first call and shared by every test
// after it, and C++ makes that first construction thread-safe.
const TestCertificates& Certificates() {
    static const TestCertificates certificates;
    return certificates;
}

// Every credential set is loaded with the same three labels for its certificate, key and CA files.
std::shared_ptr<const TlsCredentials> Load(const TlsFiles& files) {
    return TlsCredentials::Load(files, {"certificate", "key", "CA"});
}

// Events of the transport, polled until `done` holds of them or `limit`.
std::vector<FiasTransportEvent>
Until(FiasTransport& transport,
      const std::function<bool(const std::vector<FiasTransportEvent>&)>& done,
      std::chrono::milliseconds limit = 20s) {
    // Events build up across polls, and `done` sees all of them so far. It is checked before each
    // poll, so a predicate that never holds runs out the whole `limit`; that is how the tests let
    // time pass while the transport keeps working.
    std::vector<FiasTransportEvent> all;
    const auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end && !done(all)) {
        // The descriptors are asked for again on every round, because accepting, handshaking and
        // closing change the set the transport wants watched.
        std::vector<pollfd> fds = transport.PollFds();
        ::poll(fds.data(), fds.size(), 20);
        for (auto& e : transport.Process(fds, SteadyClock::now()))
            all.push_back(std::move(e));
    }
    return all;
}

bool Has(const std::vector<FiasTransportEvent>& events, Kind kind) {
    return std::any_of(events.begin(), events.end(),
                       [&](const FiasTransportEvent& e) { return e.EventKind == kind; });
}

// The pointer points into `events` and is valid only while that vector lives unchanged.
const FiasTransportEvent* First(const std::vector<FiasTransportEvent>& events, Kind kind) {
    for (const auto& e : events)
        if (e.EventKind == kind)
            return &e;
    return nullptr;
}

// The connect blocks until it is done, and only then is the socket made non-blocking. A later
// plain recv therefore returns at once instead of hanging if the transport has not closed the
// socket.
UniqueFd ConnectLoopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
        ADD_FAILURE() << "cannot connect to " << port;
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
    return fd;
}

// 500 ms is well inside the 1500 ms wait at 339, so the silent connection must be closed within
// that wait.
FiasTransportTimes ShortHandshake() {
    FiasTransportTimes times;
    times.HandshakeWithin = 500ms;
    return times;
}

TEST(FiasTransportTlsTest, ListeningTakesOnlyAPmsWithACertificateOfItsCa) {
    const TestCertificates& c = Certificates();
    // Port 0 lets the kernel choose; ListeningPort reports the port it chose. The desk presents
    // its own certificate and checks peers against the hotel CA.
    FiasTransport transport = FiasTransport::Listening(
        0, {}, {Load({c.Desk.Certificate, c.Desk.Key, c.HotelCa.Certificate}), ""},
        ShortHandshake());
    const std::uint16_t port = transport.ListeningPort();
    {
        SCOPED_TRACE("the PMS's certificate");
        const UniqueFd fd = ConnectLoopback(port);
        TlsSession pms = TlsSession::Client(
            fd.Get(), Load({c.Pms.Certificate, c.Pms.Key, c.HotelCa.Certificate}), "desk1");
        // The PMS's blocking handshake and send run on their own thread, because this thread must
        // keep driving the transport through Until; on one thread each side would wait for the
        // other until its deadline.
        std::thread side([&] {
            pms.Handshake(Deadline(20s));
            pms.SendAll("\x02LS|\x03", Deadline(20s));
        });
        const auto events =
            Until(transport, [](const auto& all) { return Has(all, Kind::Received); });
        side.join();
        const FiasTransportEvent* connected = First(events, Kind::Connected);
        ASSERT_NE(connected, nullptr);
        // Connected being the very first event shows that nothing about this peer was reported
        // before its certificate passed.
        EXPECT_EQ(events.front().EventKind, Kind::Connected); // nothing before it
        const FiasTransportEvent* received = First(events, Kind::Received);
        ASSERT_NE(received, nullptr);
        EXPECT_EQ(received->Text, "\x02LS|\x03");
        transport.Send(connected->Connection, "\x02LA|\x03");
        char got[16];
        const auto n = pms.Recv(got, sizeof got, Deadline(20s));
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(std::string(got, *n), "\x02LA|\x03");
        // Closing the accepted connection here leaves the link free for the cases below, which 346
        // checks.
        transport.Close(connected->Connection, SteadyClock::now());
    }
    const struct {
        const char* What;
        TlsFiles Pms;
        const char* Why;
    } refused[] = {
        {"no certificate", {"", "", c.HotelCa.Certificate}, "it presented no certificate"},
        {"another CA's",
         {c.StrangerPms.Certificate, c.StrangerPms.Key, c.HotelCa.Certificate},
         "its certificate was refused"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.What);
        const UniqueFd fd = ConnectLoopback(port);
        TlsSession pms = TlsSession::Client(fd.Get(), Load(r.Pms), "desk1");
        // The transport aborts these handshakes, so the PMS side's TlsError is expected and is
        // swallowed to let the thread end.
        std::thread side([&] {
            try {
                pms.Handshake(Deadline(20s));
                pms.SendAll("\x02LS|\x03", Deadline(20s));
            } catch (const TlsError&) {
                // The lock side said no.
            }
        });
        const auto events =
            Until(transport, [](const auto& all) { return Has(all, Kind::Refused); });
        side.join();
        const FiasTransportEvent* refusal = First(events, Kind::Refused);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->Text, "127.0.0.1");
        // Why carries the reason for the refusal, and Text carries the peer's address.
        EXPECT_NE(refusal->Why.find(r.Why), std::string::npos) << refusal->Why;
        // No Connected and no Received means the refused PMS's record was never read or handed on.
        EXPECT_FALSE(Has(events, Kind::Connected));
        EXPECT_FALSE(Has(events, Kind::Received));
    }
    {
        SCOPED_TRACE("plain records");
        const UniqueFd fd = ConnectLoopback(port);
        // Five plain bytes that are not a TLS handshake must be refused instead of delivered as a
        // record.
        ASSERT_EQ(::send(fd.Get(), "\x02LS|\x03", 5, 0), 5);
        const auto events =
            Until(transport, [](const auto& all) { return Has(all, Kind::Refused); });
        EXPECT_TRUE(Has(events, Kind::Refused));
        EXPECT_FALSE(Has(events, Kind::Received));
    }
    {
        SCOPED_TRACE("a connection that says nothing");
        const UniqueFd fd = ConnectLoopback(port);
        // The predicate never holds, so the wait lasts the full 1500 ms, three times the handshake
        // limit.
        const auto events = Until(
            transport, [](const auto&) { return false; }, 1500ms);
        EXPECT_TRUE(events.empty());
        // Closed once its handshake's time was up.
        char byte;
        // A return of 0 is the orderly close seen by the peer; because the socket is non-blocking,
        // a socket still open would give -1 at once.
        EXPECT_EQ(::recv(fd.Get(), &byte, 1, 0), 0);
    }
    // None of the connections above, accepted or refused, still holds the link.
    EXPECT_EQ(transport.Holder(), 0u);
}

// A PMS that listens under TLS, in a thread of the test.
class TlsPms {
  public:
    // The listener is bound before the thread starts, so Port() is usable at once and the
    // transport can connect while accept waits in the thread. The thread completes a handshake,
    // sends one LS record, then waits for one reply, and saves any TlsError's text in Error.
    explicit TlsPms(TlsFiles files) {
        int error = 0;
        listener_ = ListenTcp4(0, 4, 0, error);
        thread_ = std::thread([this, files] {
            UniqueFd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
            try {
                TlsSession session = TlsSession::Server(fd.Get(), Load(files));
                session.Handshake(Deadline(20s));
                session.SendAll("\x02LS|\x03", Deadline(20s));
                char byte[16];
                session.Recv(byte, sizeof byte, Deadline(20s));
            } catch (const TlsError& e) {
                Error = e.what();
            }
        });
    }
    // Joining here makes the end of each case wait for the PMS thread, whether it got its reply,
    // failed on a TlsError or ran out its 20 s deadlines.
    ~TlsPms() { thread_.join(); }
    std::uint16_t Port() const { return LocalPort(listener_.Get()); }
    std::string Error;

  private:
    UniqueFd listener_;
    std::thread thread_;
};

TEST(FiasTransportTlsTest, ConnectingTakesOnlyThePmsOfItsCaAndName) {
    const TestCertificates& c = Certificates();
    const struct {
        const char* What;
        TlsFiles Pms;
        const char* Name;
        const char* Why; // nullptr: taken
    } cases[] = {
        {"the PMS", {c.Pms.Certificate, c.Pms.Key, ""}, "pms", nullptr},
        {"the PMS by its address", {c.Pms.Certificate, c.Pms.Key, ""}, "127.0.0.1", nullptr},
        {"another CA's",
         {c.StrangerPms.Certificate, c.StrangerPms.Key, ""},
         "pms",
         "its certificate was refused"},
        {"another name",
         {c.Pms.Certificate, c.Pms.Key, ""},
         "pms.elsewhere",
         "its certificate was refused"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.What);
        TlsPms pms(k.Pms);
        FiasTransport transport = FiasTransport::Connecting(
            {"127.0.0.1", pms.Port()}, {}, -1,
            {Load({c.Desk.Certificate, c.Desk.Key, c.HotelCa.Certificate}), k.Name});
        const auto events = Until(transport, [](const auto& all) {
            return Has(all, Kind::Received) || Has(all, Kind::Refused);
        });
        if (!k.Why) {
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.front().EventKind, Kind::Connected);
            const FiasTransportEvent* received = First(events, Kind::Received);
            ASSERT_NE(received, nullptr);
            EXPECT_EQ(received->Text, "\x02LS|\x03");
            // Sending LA and polling for 200 ms lets the transport write the reply, so the PMS
            // thread's Recv returns and the join in ~TlsPms need not wait out its deadline.
            transport.Send(received->Connection, "\x02LA|\x03");
            Until(
                transport, [](const auto&) { return false; }, 200ms);
        } else {
            const FiasTransportEvent* refusal = First(events, Kind::Refused);
            ASSERT_NE(refusal, nullptr);
            EXPECT_EQ(refusal->Text, "127.0.0.1");
            EXPECT_NE(refusal->Why.find(k.Why), std::string::npos) << refusal->Why;
            EXPECT_FALSE(Has(events, Kind::Connected));
            EXPECT_FALSE(Has(events, Kind::Received));
            // And it tries again later, not at once.
            EXPECT_TRUE(transport.NextDeadline().has_value());
            // After a refusal the transport schedules its next attempt more than 200 ms away
            // instead of reconnecting at once.
            EXPECT_GT(*transport.NextDeadline(), SteadyClock::now() + 200ms);
        }
    }
}

// The PMS's computer goes off the network while the link is quiet: without
// keepalive the lock side would hear nothing for hours.
TEST(FiasTransportTlsTest, ADeadPathIsNoticedWhileThePmsIsSilentInBothRoles) {
    // Unavailable gives a reason when a private network namespace cannot be made here, and then
    // the test is skipped.
    if (const auto why = NetNamespace::Unavailable())
        GTEST_SKIP() << why->c_str();
    {
        SCOPED_TRACE("listening");
        NetNamespace lan;
        FiasTransport transport = FiasTransport::Listening(0);
        const UniqueFd pms = lan.Connect(lan.HostAddress(), transport.ListeningPort());
        ASSERT_TRUE(pms.Valid());
        const auto connected =
            Until(transport, [](const auto& all) { return Has(all, Kind::Connected); });
        ASSERT_TRUE(Has(connected, Kind::Connected));
        // The link is cut while the PMS sends nothing, so only keepalive probes can find the dead
        // path. The 90 s limit below bounds how long that may take.
        lan.CutLink();
        const auto start = SteadyClock::now();
        const auto lost = Until(
            transport, [](const auto& all) { return Has(all, Kind::Closed); }, 90s);
        ASSERT_TRUE(Has(lost, Kind::Closed));
        // The time from the cut to the loss is printed for information only; the test requires
        // just that Closed comes within 90 s.
        std::cout << "[ INFO ] listening: lost "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() -
                                                                           start)
                         .count()
                  << " ms after the cut: " << First(lost, Kind::Closed)->Text << "\n";
    }
    {
        SCOPED_TRACE("connecting");
        NetNamespace lan;
        const UniqueFd listener = lan.Listen();
        FiasTransport transport =
            FiasTransport::Connecting({lan.PeerAddress(), LocalPort(listener.Get())});
        const auto connected =
            Until(transport, [](const auto& all) { return Has(all, Kind::Connected); });
        ASSERT_TRUE(Has(connected, Kind::Connected));
        // The PMS accepts and holds the connection open without sending, so the link is quiet but
        // alive when it is cut.
        const UniqueFd pms(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(pms.Valid());
        lan.CutLink();
        const auto start = SteadyClock::now();
        const auto lost = Until(
            transport, [](const auto& all) { return Has(all, Kind::Closed); }, 90s);
        ASSERT_TRUE(Has(lost, Kind::Closed));
        std::cout << "[ INFO ] connecting: lost "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() -
                                                                           start)
                         .count()
                  << " ms after the cut: " << First(lost, Kind::Closed)->Text << "\n";
    }
}

} // namespace
} // namespace keyvane::test
