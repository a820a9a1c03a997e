/*
 * Drives PmsEnd, the listening end of a framed text link, against LockSide, a loopback TCP client
 * that writes and reads raw bytes. Link makes the PmsEnd with a code page and the FixedClock,
 * connects LockSide to the port from Listen, then waits for Accept, so it must come first in each
 * test. Records travel between STX and ETX. The tests cover the handshake and its echo, conversion
 * to and from the code page, refusal of text that cannot be sent, and errors rather than waits
 * when the lock side sends bad data or closes.
 */
#include "cli/PmsEnd.h"
#include "support/FixedClock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace keyvane::test {
namespace {

using namespace std::chrono_literals;

const std::string STX = "\x02", ETX = "\x03";

// The lock side of a link, played byte by byte: it connects to the PMS's
// end that listens, and sends and reads framed records as they are.
class LockSide {
  public:
    // connect throws when nothing listens, so the LockSide can only be made after Listen.
    explicit LockSide(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("the PMS's end does not listen");
    }
    ~LockSide() { Close(); }
    LockSide(const LockSide&) = delete;
    LockSide& operator=(const LockSide&) = delete;

    void Send(const std::string& bytes) {
        // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE in the test
        // process.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        // Setting -1 keeps the destructor from closing the descriptor again after an explicit
        // Close.
        fd_ = -1;
    }
    // Every byte the PMS's end sent until it was quiet for a moment.
    std::string Received() {
        std::string bytes;
        pollfd p{fd_, POLLIN, 0};
        char chunk[4096];
        // Each poll waits up to 200 ms: the loop ends at the first quiet 200 ms, or when recv
        // reports end of stream or an error.
        while (::poll(&p, 1, 200) == 1) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        return bytes;
    }

  private:
    int fd_;
};

std::string Framed(const std::string& record) {
    return STX + record + ETX;
}

class PmsEndTest : public ::testing::Test {
  protected:
    // The PMS's end in `codePage`, and the lock side on its link.
    void Link(const std::string& codePage = "UTF-8") {
        pms = std::make_unique<PmsEnd>(codePage, clock);
        lock = std::make_unique<LockSide>(pms->Listen());
        ASSERT_TRUE(pms->Accept(5s));
    }

    FixedClock clock{At(2026, 12, 15, 10, 20, 30)};
    std::unique_ptr<PmsEnd> pms;
    std::unique_ptr<LockSide> lock;
};

TEST_F(PmsEndTest, TheHandshakeAnswersTheLockSidesOwnLsAndEndsWithLa) {
    Link();
    std::ostringstream echo;
    pms->EchoTo(echo);
    // The lock side asked first (its opening LS), then described itself.
    lock->Send(Framed("LS|DA261215|TI102029|") + Framed("LD|DA261215|TI102030|V#1|IFDL|") + "\r\n" +
               Framed("LA|"));
    // Handshake returns what followed the lock side's own LS, here LD then LA; PmsEnd answered the
    // LS with LA and the final LA with LA.
    EXPECT_EQ(pms->Handshake(2s),
              (std::vector<std::string>{"LD|DA261215|TI102030|V#1|IFDL|", "LA|"}));
    // Its own LS (carrying the fixed clock's time TI102030) plus two LAs make the three sent; LS,
    // LD and LA make the three taken.
    EXPECT_EQ(lock->Received(), Framed("LS|DA261215|TI102030|") + Framed("LA|") + Framed("LA|"));
    // The echo marks sent records with ">" and taken ones with "<", in the order they happened.
    EXPECT_EQ(echo.str(), "> LS|DA261215|TI102030|\n< LS|DA261215|TI102029|\n> LA|\n"
                          "< LD|DA261215|TI102030|V#1|IFDL|\n< LA|\n> LA|\n");
    EXPECT_EQ(pms->RecordsSent(), 3);
    EXPECT_EQ(pms->RecordsTaken(), 3);

    // The answer, not what comes before it; then LE both ways.
    lock->Send(Framed("KZ|ASOK|KC1|WS7|") + Framed("KA|ASOK|CTdone|KC1|WS7|"));
    // Ask sends the KR and returns the KA, passing over the KZ that arrived first.
    EXPECT_EQ(pms->Ask("KR|KC1|WS7|RN208|KTN|GD301218|", 2s), "KA|ASOK|CTdone|KC1|WS7|");
    lock->Send(Framed("LE|"));
    EXPECT_TRUE(pms->End(2s));
    EXPECT_EQ(lock->Received(), Framed("KR|KC1|WS7|RN208|KTN|GD301218|") + Framed("LE|"));
}

TEST_F(PmsEndTest, RecordsGoAndComeInTheLinksCodePage) {
    Link("GBK");
    pms->Send("KR|KC1|WS7|RN208|GN张伟|");
    EXPECT_EQ(lock->Received(), Framed("KR|KC1|WS7|RN208|GN\xD5\xC5\xCE\xB0|"));
    lock->Send(Framed("KA|ASOK|CT208\xB7\xBF|"));
    EXPECT_EQ(pms->Next(2s), "KA|ASOK|CT208房|");
    EXPECT_EQ(RecordField("KA|ASOK|CT208房|", "CT"), "208房");
}

TEST_F(PmsEndTest, WhatCannotGoOutIsRefusedAndNothingIsSent) {
    Link("GBK");
    for (const char* text : {"KR|KC1|GN\xF0\x9F\x98\x80|", "KR|KC1|GN\x02|", "KR|KC1|GN\x03|"}) {
        SCOPED_TRACE(text);
        // Each throws before any byte is written, including the two that hold the framing bytes
        // STX and ETX.
        EXPECT_THROW(pms->Send(text), PmsEndError);
    }
    EXPECT_EQ(pms->RecordsSent(), 0);
    EXPECT_EQ(lock->Received(), "");
}

TEST_F(PmsEndTest, AFaultyOrEndingLockSideIsAnErrorNotAWaitForTheLimit) {
    const struct {
        std::string Sent; // by the lock side after the key record
        bool Close;
        const char* Said;
    } cases[] = {
        {Framed("KA|ASOK|CT\xFF|"), false, "not UTF-8"},
        {Framed("KA|ASOK|GN" + std::string(2100, 'x') + "|"), false, "no record"},
        {Framed("LE|"), false, "the lock side ended the link"},
        {"", true, "no answer to KR from the lock side"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Said);
        Link();
        lock->Send(c.Sent);
        if (c.Close)
            lock->Close();
        const auto started = std::chrono::steady_clock::now();
        try {
            pms->Ask("KR|KC1|WS7|RN208|KTN|GD301218|", 10s);
            ADD_FAILURE() << "answered";
        } catch (const PmsEndError& e) {
            EXPECT_NE(std::string(e.what()).find(c.Said), std::string::npos) << e.what();
        }
        // Every failure must come well within 5 s although Ask was given 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
}

TEST_F(PmsEndTest, ALimitOfNothingDoesNotWaitAndAClosedLinkSaysSo) {
    Link();
    const auto started = std::chrono::steady_clock::now();
    // A zero limit returns at once with no record.
    EXPECT_EQ(pms->Next(0ms), std::nullopt);
    EXPECT_FALSE(pms->ClosedByLockSide(0ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    lock->Close();
    // Once the lock side closes, ClosedByLockSide reports it and Next returns nothing.
    EXPECT_TRUE(pms->ClosedByLockSide(2s));
    EXPECT_EQ(pms->Next(2s), std::nullopt);
}

} // namespace
} // namespace keyvane::test
