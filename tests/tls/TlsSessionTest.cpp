/*
 * Tests TlsSession over in-process Unix socket pairs: peer checks during the handshake, what a
 * refused TLS 1.3 client can read, bulk data both ways with an orderly end, handshake timeout,
 * refusal of plain text, and the messages for unusable credential files. The peer-check test
 * drives both handshakes step by step on one thread; the data and refusal tests run the server on
 * a second thread with blocking calls and deadlines. One set of test certificates is made per
 * suite and shared by every test.
 */
#include "tls/TlsSession.h"
#include "tls/TlsCredentials.h"
#include "tls/TlsError.h"

#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <optional>
#include <thread>

namespace keyvane::test {
namespace {

// The setting names that error messages quote; the credentials test expects them word for word.
const TlsFiles Names = {"CertificateFile", "KeyFile", "CaFile"};

std::shared_ptr<const TlsCredentials> Load(const TlsFiles& files) {
    return TlsCredentials::Load(files, Names);
}

// A connected pair of non-blocking stream sockets.
struct SocketPair {
    // Non-blocking sockets let each side step on one thread without stalling on bytes the other
    // side has not sent yet; CLOEXEC keeps the descriptors out of child processes.
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        Server.Reset(fds[0]);
        Client.Reset(fds[1]);
    }
    UniqueFd Server, Client;
};

struct Outcome {
    std::string ServerError, ClientError; // empty: that side's handshake was done
    std::string ServerSawSubject, ClientSawSubject;
};

// Both handshakes driven step by step on one thread, as the link's thread
// drives its own: each side steps while the other waits for its bytes.
Outcome Handshake(TlsSession& server, TlsSession& client) {
    Outcome outcome;
    bool serverDone = false, clientDone = false;
    bool serverFailed = false, clientFailed = false;
    // A side refused tells the other with an alert; a side waiting for a
    // peer that has given up stays unfinished.
    for (int round = 0; round < 1000; ++round) {
        if (!serverDone && !serverFailed) {
            try {
                // HandshakeStep gives true once that side's handshake is complete and false while
                // it still waits for bytes.
                serverDone = server.HandshakeStep();
            } catch (const TlsError& e) {
                serverFailed = true;
                outcome.ServerError = e.what();
            }
        }
        if (!clientDone && !clientFailed) {
            try {
                clientDone = client.HandshakeStep();
            } catch (const TlsError& e) {
                clientFailed = true;
                outcome.ClientError = e.what();
            }
        }
        if ((serverDone || serverFailed) && (clientDone || clientFailed))
            break;
    }
    // Subjects are read only from sides that finished, so a failed or unfinished side leaves its
    // field empty.
    if (serverDone)
        outcome.ServerSawSubject = server.PeerSubject();
    if (clientDone)
        outcome.ClientSawSubject = client.PeerSubject();
    return outcome;
}

class TlsSessionTest : public ::testing::Test {
  protected:
    // Certificates are made once per suite rather than per test; the raw pointer lives until
    // TearDownTestSuite deletes it.
    static void SetUpTestSuite() { certificates = new TestCertificates(); }
    static void TearDownTestSuite() { delete certificates; }
    static TestCertificates* certificates;
};
TestCertificates* TlsSessionTest::certificates = nullptr;

TEST_F(TlsSessionTest, PeersAreCheckedInTheHandshake) {
    const TestCertificates& c = *certificates;
    struct Case {
        const char* What;
        TlsFiles Server, Client;
        std::string PeerName;
        // A substring of the side's error; empty: that side is done.
        std::string ServerError, ClientError;
        std::string ServerSaw, ClientSaw;
    };
    // Files are {certificate, key, CA}: a server given a CA file asks for a client certificate,
    // and a client given only a CA file presents none.
    const Case cases[] = {
        {"the desk's name",
         {c.Desk.Certificate, c.Desk.Key, ""},
         {"", "", c.HotelCa.Certificate},
         "desk1",
         "",
         "",
         "",
         "CN=desk1"},
        {"an address of the certificate",
         {c.Desk.Certificate, c.Desk.Key, ""},
         {"", "", c.HotelCa.Certificate},
         "127.0.0.1",
         "",
         "",
         "",
         "CN=desk1"},
        {"an IPv6 address of the certificate",
         {c.Desk.Certificate, c.Desk.Key, ""},
         {"", "", c.HotelCa.Certificate},
         "::1",
         "",
         "",
         "",
         "CN=desk1"},
        {"another name",
         {c.Desk.Certificate, c.Desk.Key, ""},
         {"", "", c.HotelCa.Certificate},
         "desk2",
         "it ended the handshake",
         "its certificate was refused",
         "",
         ""},
        {"an address it does not carry",
         {c.Desk.Certificate, c.Desk.Key, ""},
         {"", "", c.HotelCa.Certificate},
         "10.0.0.7",
         "it ended the handshake",
         "its certificate was refused",
         "",
         ""},
        {"a server of another CA",
         {c.StrangerDesk.Certificate, c.StrangerDesk.Key, ""},
         {"", "", c.HotelCa.Certificate},
         "desk1",
         "it ended the handshake",
         "its certificate was refused",
         "",
         ""},
        {"a client certificate of the CA",
         {c.Desk.Certificate, c.Desk.Key, c.HotelCa.Certificate},
         {c.Pms.Certificate, c.Pms.Key, c.HotelCa.Certificate},
         "desk1",
         "",
         "",
         "CN=pms",
         "CN=desk1"},
        {"no client certificate",
         {c.Desk.Certificate, c.Desk.Key, c.HotelCa.Certificate},
         {"", "", c.HotelCa.Certificate},
         "desk1",
         "it presented no certificate",
         "",
         "",
         ""},
        {"a client of another CA",
         {c.Desk.Certificate, c.Desk.Key, c.HotelCa.Certificate},
         {c.StrangerPms.Certificate, c.StrangerPms.Key, c.HotelCa.Certificate},
         "desk1",
         "its certificate was refused",
         "",
         "",
         ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.What);
        SocketPair pair;
        TlsSession server = TlsSession::Server(pair.Server.Get(), Load(k.Server));
        TlsSession client = TlsSession::Client(pair.Client.Get(), Load(k.Client), k.PeerName);
        const Outcome o = Handshake(server, client);
        if (k.ServerError.empty()) {
            EXPECT_EQ(o.ServerError, "");
        } else {
            EXPECT_NE(o.ServerError.find(k.ServerError), std::string::npos) << o.ServerError;
        }
        // After a server refusal the client may or may not have read the alert before the loop
        // stops, so its error is checked as empty only when both sides should succeed.
        if (k.ClientError.empty() && k.ServerError.empty()) {
            EXPECT_EQ(o.ClientError, "");
        }
        if (!k.ClientError.empty()) {
            EXPECT_NE(o.ClientError.find(k.ClientError), std::string::npos) << o.ClientError;
            // Nothing of the server's was taken.
            EXPECT_EQ(o.ServerSawSubject, "");
        }
        EXPECT_EQ(o.ServerSawSubject, k.ServerSaw);
        // For the same reason, what the client saw of the server is checked only when the server
        // accepted.
        if (k.ServerError.empty()) {
            EXPECT_EQ(o.ClientSawSubject, k.ClientSaw);
        }
    }
}

TEST_F(TlsSessionTest, ARefusedClientGetsNothingFromTheServer) {
    // Under TLS 1.3 the client may finish before the server has checked
    // its certificate: what it then reads must be the refusal, not data.
    const TestCertificates& c = *certificates;
    SocketPair pair;
    TlsSession server = TlsSession::Server(
        pair.Server.Get(), Load({c.Desk.Certificate, c.Desk.Key, c.HotelCa.Certificate}));
    TlsSession client =
        TlsSession::Client(pair.Client.Get(), Load({"", "", c.HotelCa.Certificate}), "desk1");
    // The server runs on its own thread so both blocking handshakes, each with a 30-second
    // deadline, proceed together.
    std::thread serverSide([&] {
        EXPECT_THROW(server.Handshake(Deadline(std::chrono::seconds(30))), TlsError);
        // The server sends nothing after refusing; its socket closes.
        pair.Server.Reset();
    });
    std::string clientError;
    try {
        // The client's handshake may succeed; then its first read must be the end, zero bytes, or
        // a TlsError, never application data.
        client.Handshake(Deadline(std::chrono::seconds(30)));
        char buffer[64];
        const auto n = client.Recv(buffer, sizeof buffer, Deadline(std::chrono::seconds(30)));
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, 0u);
    } catch (const TlsError& e) {
        clientError = e.what();
    }
    serverSide.join();
    // Either outcome passes; the client's error, if any, is only reported.
    SUCCEED() << clientError;
}

TEST_F(TlsSessionTest, BytesBothWaysAndTheEnd) {
    const TestCertificates& c = *certificates;
    SocketPair pair;
    TlsSession server = TlsSession::Server(
        pair.Server.Get(), Load({c.Desk.Certificate, c.Desk.Key, c.HotelCa.Certificate}));
    TlsSession client = TlsSession::Client(
        pair.Client.Get(), Load({c.Pms.Certificate, c.Pms.Key, c.HotelCa.Certificate}), "desk1");
    // More than a record and more than the socket buffers hold.
    std::string request(300000, '\0');
    for (std::size_t i = 0; i < request.size(); ++i)
        request[i] = static_cast<char>(i * 7 + i / 251);
    std::string received;
    std::thread serverSide([&] {
        const Deadline deadline(std::chrono::seconds(60));
        server.Handshake(deadline);
        char buffer[5000];
        // The server reads exactly the request's length before replying, because the client keeps
        // its side open until the reply ends.
        while (received.size() < request.size()) {
            const auto n = server.Recv(buffer, sizeof buffer, deadline);
            if (!n || *n == 0)
                break;
            received.append(buffer, *n);
        }
        server.SendAll("reply", deadline);
        // A successful End is what lets the client's read loop see zero bytes and stop.
        EXPECT_TRUE(server.End(deadline));
        // Description must name the negotiated TLS 1.x version.
        EXPECT_NE(server.Description().find("TLS1."), std::string::npos);
    });
    const Deadline deadline(std::chrono::seconds(60));
    client.Handshake(deadline);
    client.SendAll(request, deadline);
    std::string reply;
    char buffer[100];
    for (;;) {
        const auto n = client.Recv(buffer, sizeof buffer, deadline);
        // An empty optional means the deadline passed before the server's end.
        ASSERT_TRUE(n.has_value()) << "no end in time";
        if (*n == 0)
            break;
        reply.append(buffer, *n);
    }
    serverSide.join();
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing 300000 bytes.
    EXPECT_TRUE(received == request);
    EXPECT_EQ(reply, "reply");
}

TEST_F(TlsSessionTest, ASilentPeerTimesTheHandshakeOut) {
    const TestCertificates& c = *certificates;
    SocketPair pair;
    TlsSession server =
        TlsSession::Server(pair.Server.Get(), Load({c.Desk.Certificate, c.Desk.Key, ""}));
    try {
        // Nothing is ever written to the client end, so only the 200 ms deadline can end this
        // handshake.
        server.Handshake(Deadline(std::chrono::milliseconds(200)));
        FAIL() << "a handshake without a peer";
    } catch (const TlsError& e) {
        EXPECT_STREQ(e.what(), "no TLS handshake in time");
    }
}

TEST_F(TlsSessionTest, PlainBytesOnATlsPortAreRefused) {
    const TestCertificates& c = *certificates;
    SocketPair pair;
    TlsSession server =
        TlsSession::Server(pair.Server.Get(), Load({c.Desk.Certificate, c.Desk.Key, ""}));
    const std::string plain = "<DoorRequest type=\"ReadCard\"/>";
    // The length includes the terminating zero byte, as a plain request ends; the empty socket
    // buffer takes these few bytes at once.
    ASSERT_EQ(::send(pair.Client.Get(), plain.data(), plain.size() + 1, 0),
              static_cast<ssize_t>(plain.size() + 1));
    EXPECT_THROW(server.Handshake(Deadline(std::chrono::seconds(30))), TlsError);
}

TEST_F(TlsSessionTest, CredentialsThatDoNotReadNameTheirSetting) {
    const TestCertificates& c = *certificates;
    TempDir dir;
    // Both an empty file and text that is no PEM must be refused as a CA file.
    WriteFile(dir.File("empty.pem"), "");
    WriteFile(dir.File("garbage.pem"), "not a certificate\n");
    struct Case {
        TlsFiles Files;
        std::string Message;
    };
    const Case cases[] = {
        {{dir.File("missing.pem"), c.Desk.Key, ""},
         "The CertificateFile " + dir.File("missing.pem") + " cannot be used"},
        {{c.Desk.Certificate, dir.File("missing.pem"), ""},
         "The KeyFile " + dir.File("missing.pem") + " cannot be used"},
        {{c.Desk.Certificate, c.Pms.Key, ""},
         "The KeyFile " + c.Pms.Key + " cannot be used: it is not the key of the certificate in " +
             c.Desk.Certificate},
        {{c.Desk.Certificate, "", ""},
         "The CertificateFile " + c.Desk.Certificate +
             " cannot be used: it needs KeyFile beside it"},
        {{"", "", dir.File("garbage.pem")},
         "The CaFile " + dir.File("garbage.pem") + " cannot be used"},
        {{"", "", dir.File("empty.pem")},
         "The CaFile " + dir.File("empty.pem") + " cannot be used"},
        {{"", "", dir.File("missing.pem")},
         "The CaFile " + dir.File("missing.pem") + " cannot be used"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Message);
        try {
            Load(k.Files);
            ADD_FAILURE() << "taken";
        } catch (const TlsError& e) {
            // Only the start is compared, leaving the reason that follows it free.
            EXPECT_TRUE(std::string(e.what()).starts_with(k.Message)) << e.what();
        }
    }
    // A client with nothing to check the server against is no TLS client.
    SocketPair pair;
    EXPECT_THROW(TlsSession::Client(pair.Client.Get(), Load({"", "", ""}), "desk1"), TlsError);
    // A server needs its own certificate and key even when it has a CA file.
    EXPECT_THROW(TlsSession::Server(pair.Server.Get(), Load({"", "", c.HotelCa.Certificate})),
                 TlsError);
}

} // namespace
} // namespace keyvane::test
