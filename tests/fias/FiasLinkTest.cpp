/*
 * Drives the FIAS link state machine without sockets, on a fixed wall clock and steady times the
 * tests choose. Connected, Received, ReceivedUnconvertible, Tick, Stop and Disconnected each
 * return events, which Lines turns into short strings so that whole sequences compare at once. The
 * tests cover the handshake from either side, the opening LS after three silent seconds and the
 * one-minute handshake limit. They also cover five-minute alive checks with a 30-second answer
 * window and link end from either side. Only key records on a live link are handed on.
 */
#include "fias/FiasLink.h"
#include "fias/FiasKeyRequest.h"

#include "support/FixedClock.h"

#include <gtest/gtest.h>

namespace keyvane {
namespace {

using namespace std::chrono_literals;
using Kind = FiasLinkEvent::Kind;

// Events as short lines: "send LA|", "alive", "lost: why", "close",
// "key KR|...", "unreadable KR|...", "log".
std::vector<std::string> Lines(const std::vector<FiasLinkEvent>& events) {
    std::vector<std::string> lines;
    for (const auto& e : events) {
        // Lost is shown without its reason, so the tests check only that the link was lost, not
        // why.
        switch (e.EventKind) {
        case Kind::Send:
            lines.push_back("send " + e.Text);
            break;
        case Kind::Alive:
            lines.push_back("alive");
            break;
        case Kind::Lost:
            lines.push_back("lost");
            break;
        case Kind::Close:
            lines.push_back("close");
            break;
        case Kind::KeyRecord:
            // A key record with any fault is shown as unreadable, followed by its parsed text, so
            // the line shows what could be read.
            lines.push_back((e.Fault != FiasRecordFault::None ? "unreadable " : "key ") +
                            e.Record.Text());
            break;
        case Kind::Log:
            lines.push_back("log");
            break;
        }
    }
    return lines;
}

using L = std::vector<std::string>;

// The answer to a PMS LS: the description with the fixed clock's date and time and the version
// given to the link, then one LR with its field list for each of KR, KD, KA, KZ and KM, then LA.
const L Description = {
    "send LD|DA261215|TI102030|V#1.0.0|IFDL|",
    "send LR|RIKR|FLKCWSRNKTGAGDDTG#GNDATI|",
    "send LR|RIKD|FLKCWSRNG#|",
    "send LR|RIKA|FLASCTKCWSG#$2|",
    "send LR|RIKZ|FLASCTKCWSRNGDDTG#GN|",
    "send LR|RIKM|FLKCWSRNG#|",
    "send LA|",
};

L Then(L first, const L& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

class FiasLinkTest : public ::testing::Test {
  protected:
    test::FixedClock clock{test::At(2026, 12, 15, 10, 20, 30)};
    FiasLink link{clock, "1.0.0", FiasRecordsUsed()};
    // t0 is a steady time far from zero, so every offset the tests add stays in range.
    const FiasLink::Time t0 = FiasLink::Time{} + 1000h;

    L In(std::string_view text, FiasLink::Time at) { return Lines(link.Received(text, at)); }
    L Tick(FiasLink::Time at) { return Lines(link.Tick(at)); }

    // Connected at t0, handshake done at t0 + 1 s.
    void MakeAlive() {
        link.Connected(t0);
        // A failed ASSERT here leaves only MakeAlive, so the calling test goes on and its later
        // checks fail as well.
        ASSERT_EQ(In("LS|DA261215|TI102030|", t0 + 500ms), Description);
        ASSERT_EQ(In("LA|", t0 + 1s), L{"alive"});
    }
};

TEST_F(FiasLinkTest, HandshakeStartedByThePms) {
    EXPECT_EQ(Lines(link.Connected(t0)), L{});
    EXPECT_EQ(In("LS|DA261215|TI102030|", t0 + 100ms), Description);
    EXPECT_EQ(link.GetState(), FiasLink::State::Handshake);
    EXPECT_EQ(In("LA|", t0 + 200ms), L{"alive"});
    EXPECT_EQ(link.GetState(), FiasLink::State::Alive);
    // Once the link is alive, a key record is handed on as it was received.
    EXPECT_EQ(In("KR|KC2|WS7|RN208|KTN|GD261218|", t0 + 1s),
              L{"key KR|KC2|WS7|RN208|KTN|GD261218|"});
    // The PMS's own description changes nothing; an LA on a live link is not answered.
    EXPECT_EQ(In("LD|IFPM|", t0 + 2s), L{});
    EXPECT_EQ(In("LA|", t0 + 3s), L{});
}

TEST_F(FiasLinkTest, OpeningLinkStartAfterThreeSilentSeconds) {
    link.Connected(t0);
    // Three seconds of silence after connecting make the link send its own LS, once. After that
    // the next deadline is the handshake limit, 60 s after connecting.
    EXPECT_EQ(link.NextDeadline(), t0 + 3s);
    EXPECT_EQ(Tick(t0 + 2999ms), L{});
    EXPECT_EQ(Tick(t0 + 3s), L{"send LS|DA261215|TI102030|"});
    EXPECT_EQ(Tick(t0 + 10s), L{}); // once
    EXPECT_EQ(link.NextDeadline(), t0 + 60s);
    // A PMS that answers the LS with LA gets the description first.
    EXPECT_EQ(In("LA|", t0 + 11s), Then(Description, {"alive"}));
}

TEST_F(FiasLinkTest, OpeningLinkStartAnsweredWithTheHandshake) {
    link.Connected(t0);
    Tick(t0 + 3s);
    EXPECT_EQ(In("LS|", t0 + 4s), Description);
    EXPECT_EQ(In("LA|", t0 + 5s), L{"alive"});
}

TEST_F(FiasLinkTest, NoOpeningLinkStartOnceThePmsHasBegun) {
    link.Connected(t0);
    In("LS|", t0 + 1s);
    EXPECT_EQ(Tick(t0 + 3s), L{});
    EXPECT_EQ(Tick(t0 + 30s), L{});
}

// Records before the handshake completes are only logged, never handed on.
TEST_F(FiasLinkTest, RecordsBeforeTheLinkIsAliveAreDropped) {
    link.Connected(t0);
    EXPECT_EQ(In("KR|KC2|WS7|RN208|KTN|GD261218|", t0 + 100ms), L{"log"});
    EXPECT_EQ(In("KZ|KC2|WS7|", t0 + 200ms), L{"log"});
    // Records arriving do not count as the PMS beginning the handshake.
    EXPECT_EQ(Tick(t0 + 3s), L{"send LS|DA261215|TI102030|"});
    In("LS|", t0 + 4s);
    EXPECT_EQ(In("KD|KC2|WS7|RN208|", t0 + 5s), L{"log"});
    In("LA|", t0 + 6s);
    EXPECT_EQ(In("KD|KC2|WS7|RN208|", t0 + 7s), L{"key KD|KC2|WS7|RN208|"});
}

TEST_F(FiasLinkTest, NoHandshakeWithinAMinuteLosesTheLink) {
    link.Connected(t0);
    In("LS|", t0 + 1s);
    EXPECT_EQ(Tick(t0 + 59s), L{});
    // An LS starts the wait afresh.
    EXPECT_EQ(Tick(t0 + 60s), L{});
    // The LS at t0+1s restarted the 60-s wait, so the link is lost at t0+61s and not at t0+60s.
    EXPECT_EQ(Tick(t0 + 61s), (L{"lost", "close"}));
    EXPECT_EQ(link.GetState(), FiasLink::State::Disconnected);
}

TEST_F(FiasLinkTest, LaterLinkStartRepeatsTheHandshake) {
    MakeAlive();
    EXPECT_EQ(In("LS|", t0 + 10s), Then({"log"}, Description));
    EXPECT_EQ(link.GetState(), FiasLink::State::Handshake);
    EXPECT_EQ(In("KZ|KC1|WS3|", t0 + 11s), L{"log"});
    EXPECT_EQ(In("LA|", t0 + 12s), L{"alive"});
    EXPECT_EQ(In("KZ|KC1|WS3|", t0 + 13s), L{"key KZ|KC1|WS3|"});
}

TEST_F(FiasLinkTest, AliveCheckAfterFiveIdleMinutes) {
    MakeAlive();
    // The check falls due five idle minutes after the last record, here the LA at t0+1s.
    EXPECT_EQ(link.NextDeadline(), t0 + 1s + 5min);
    EXPECT_EQ(Tick(t0 + 4min), L{});
    // A record received puts the check off.
    In("KZ|KC1|WS3|", t0 + 4min);
    // The KZ at t0+4min moved the check to t0+9min.
    EXPECT_EQ(Tick(t0 + 1s + 5min), L{});
    EXPECT_EQ(Tick(t0 + 9min), L{"send LS|DA261215|TI102030|"});
    EXPECT_EQ(Tick(t0 + 9min + 10s), L{}); // one check at a time
    // While the check's LS waits for an LA, the deadline is 30 s after the LS was sent.
    EXPECT_EQ(link.NextDeadline(), t0 + 9min + 30s);
    EXPECT_EQ(In("LA|", t0 + 9min + 20s), L{});
    EXPECT_EQ(link.GetState(), FiasLink::State::Alive);
    EXPECT_EQ(Tick(t0 + 9min + 40s), L{});
    // The LA at t0+9min+20s restarts the idle time, so the next check falls due at t0+14min+20s.
    EXPECT_EQ(Tick(t0 + 14min + 20s), L{"send LS|DA261215|TI102030|"});
}

TEST_F(FiasLinkTest, UnansweredAliveCheckLosesTheLink) {
    MakeAlive();
    EXPECT_EQ(Tick(t0 + 1s + 5min), L{"send LS|DA261215|TI102030|"});
    // Other records do not answer the check.
    EXPECT_EQ(In("KZ|KC1|WS3|", t0 + 1s + 5min + 10s), L{"key KZ|KC1|WS3|"});
    EXPECT_EQ(Tick(t0 + 1s + 5min + 29s), L{});
    EXPECT_EQ(Tick(t0 + 1s + 5min + 30s), (L{"lost", "close"}));
    EXPECT_EQ(link.GetState(), FiasLink::State::Disconnected);
    EXPECT_EQ(link.NextDeadline(), std::nullopt);
}

TEST_F(FiasLinkTest, LinkEndFromThePmsIsAnsweredAndClosed) {
    MakeAlive();
    EXPECT_EQ(In("LE|", t0 + 2s), (L{"send LE|", "close"}));
    EXPECT_EQ(link.GetState(), FiasLink::State::Disconnected);
    EXPECT_EQ(In("KZ|KC1|WS3|", t0 + 3s), L{});
}

TEST_F(FiasLinkTest, StoppingWaitsForThePmsLinkEnd) {
    MakeAlive();
    // Stop sends LE and waits in Stopping; key records arriving meanwhile are logged, not served.
    EXPECT_EQ(Lines(link.Stop(t0 + 2s)), L{"send LE|"});
    EXPECT_EQ(link.GetState(), FiasLink::State::Stopping);
    EXPECT_EQ(In("KR|KC1|WS3|RN208|KTN|GD261218|", t0 + 2500ms), L{"log"});
    EXPECT_EQ(In("LE|", t0 + 3s), L{"close"});
}

TEST_F(FiasLinkTest, StoppingClosesAfterTwoSecondsWithoutAnAnswer) {
    link.Connected(t0);
    EXPECT_EQ(Lines(link.Stop(t0 + 1s)), L{"send LE|"});
    EXPECT_EQ(Tick(t0 + 2999ms), L{});
    // With no LE from the PMS, the link closes two seconds after Stop, here at t0+3s.
    EXPECT_EQ(Tick(t0 + 3s), L{"close"});
    // Not connected: nothing to end.
    EXPECT_EQ(Lines(link.Stop(t0 + 4s)), L{});
}

TEST_F(FiasLinkTest, BadInputNeverEndsTheLink) {
    MakeAlive();
    const std::string inputs[] = {"",   "XX",   "PS|P#1|", "ls|",
                                  "LS", "LA|x", "|||",     std::string("\0\0\0", 3)};
    // Each bad input yields at most log events, never lost or close, and the link stays alive.
    for (const auto& text : inputs)
        for (const auto& line : In(text, t0 + 2s))
            EXPECT_EQ(line, "log") << text;
    EXPECT_EQ(link.GetState(), FiasLink::State::Alive);
    EXPECT_EQ(In("KZ|KC1|WS3|", t0 + 3s), L{"key KZ|KC1|WS3|"});
}

TEST_F(FiasLinkTest, UnreadableKeyRecordsAreHandedOnForTheirRefusal) {
    MakeAlive();
    // A truncated KR is logged and still handed on as unreadable, with the fields parsed so far,
    // so it can be refused.
    EXPECT_EQ(In("KR|KC2|WS7|RN208", t0 + 2s), (L{"log", "unreadable KR|KC2|WS7|"}));
    // A key record's type in lower case is refused, not left unanswered.
    EXPECT_EQ(In("kz|KC2|WS7|", t0 + 2s), (L{"log", "unreadable KZ|KC2|WS7|"}));
    // Bytes that do not convert become question marks in the record handed on.
    EXPECT_EQ(Lines(link.ReceivedUnconvertible("KR|KC2|WS7|GN\xD5\xC5|", t0 + 3s)),
              (L{"log", "unreadable KR|KC2|WS7|GN??|"}));
    // Before the link is alive they are dropped like any other.
    link.Connected(t0 + 4s);
    EXPECT_EQ(Lines(link.ReceivedUnconvertible("KR|KC2|GN\xD5|", t0 + 5s)), L{"log"});
}

TEST_F(FiasLinkTest, ConnectionLostUnderTheLink) {
    MakeAlive();
    // After Disconnected nothing is answered and no deadline fires until the next Connected, which
    // starts from the beginning.
    EXPECT_EQ(Lines(link.Disconnected(t0 + 2s)), L{"lost"});
    EXPECT_EQ(In("LA|", t0 + 3s), L{});
    EXPECT_EQ(Tick(t0 + 10min), L{});
    // A new connection starts over.
    link.Connected(t0 + 20min);
    EXPECT_EQ(In("KZ|KC1|WS3|", t0 + 20min), L{"log"});
    EXPECT_EQ(In("LS|", t0 + 20min), Description);
}

} // namespace
} // namespace keyvane
