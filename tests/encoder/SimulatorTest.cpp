/*
 * Tests the simulated encoder, which the SimulatedEncoder fixture loads, and the encoder-sim
 * command-line tool that edits its state. A test sets the simulator's state with Change, calls
 * encoder functions through encoder_, and reads the state back with State(). The cases cover
 * identity and attachment, reading each kind of card, and RoomCard's guest card layout. They also
 * cover a one-shot write failure, overlap counting across threads and across a killed process,
 * refusal of a symlinked state file, and each encoder-sim command with its error handling.
 */
#include "EncoderTestSupport.h"
#include "support/Eventually.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace keyvane::test {
namespace {

using Buffer = std::array<char, 81>;

// When terminated, the last byte is NUL so the buffer reads as an 80-character string; left
// unterminated, a test can see whether the callee wrote a NUL itself.
Buffer Filled(char c, bool terminated) {
    Buffer b;
    b.fill(c);
    if (terminated)
        b[80] = '\0';
    return b;
}

std::string Text(const Buffer& b) {
    // strnlen is bounded by the buffer size, so an unterminated buffer gives all 81 characters
    // instead of reading past the end.
    return std::string(b.data(), strnlen(b.data(), b.size()));
}

// 56 hex characters: 8, then the 6-character guest header, then 4, then 38.
const std::string ACard = "0A1B2C3D"
                          "552101"
                          "0001"
                          "00112233445566778899AABBCCDDEEFF001122";

class SimulatorContract : public SimulatedEncoder {
  protected:
    // RoomCard with the arguments of an issue at 2024-03-05 14:07:09 for
    // check-out 2024-03-07 12:00, room 01002003, deadbolt allowed.
    int Issue(Buffer& result, const char* issueTime = "240305140709") {
        std::array<char, 13> time{};
        // Copies the issue time into a writable 13-byte buffer; text longer than 12 characters is
        // cut to fit.
        std::snprintf(time.data(), time.size(), "%s", issueTime);
        std::array<char, 11> checkOut{"2403071200"};
        std::array<char, 9> room{"01002003"};
        // 0x12 lands on the card at 22 as "0012" and 0x34 at 14 as "0034"; the 1 and the 2 land at
        // 36 and 54.
        return encoder_->RoomCard(0x12, 0x34, time.data(), 1, checkOut.data(), room.data(), 2,
                                  result.data());
    }

    // Bounded, so that a call that never marks the encoder fails the test.
    bool WaitUntilBusy() const {
        // Busy is non-empty only while a call is under way.
        return Eventually([&] { return !State().Busy.empty(); });
    }
};

TEST_F(SimulatorContract, IdentityAndAttachment) {
    Change([](sim::State& s) {
        s.HotelId = 0x1234;
        s.CustomerNo = 0xBEEF;
    });
    EXPECT_EQ(encoder_->IniUsbDevice(), 0);
    Buffer identity = Filled(' ', true);
    encoder_->ReadBianHaoID(identity.data());
    const std::string text = Text(identity);
    // The identity carries the hotel id in hex at 6 to 9 and the customer number at 10 to 13, so
    // 0x1234 reads as "1234".
    EXPECT_EQ(text.substr(6, 4), "1234");
    EXPECT_EQ(text.substr(10, 4), "BEEF");
    encoder_->Buzzer(0, 0);
    EXPECT_EQ(State().Beeps, 1);

    // Once detached, the device fails to start, the buffer keeps its 'x's and the buzzer adds no
    // beep.
    Change([](sim::State& s) { s.Attached = false; });
    EXPECT_NE(encoder_->IniUsbDevice(), 0);
    Buffer untouched = Filled('x', true);
    encoder_->ReadBianHaoID(untouched.data());
    EXPECT_EQ(untouched, Filled('x', true));
    encoder_->Buzzer(0, 0);
    EXPECT_EQ(State().Beeps, 1);
}

struct ReadCase {
    const char* Name;
    std::function<void(sim::State&)> Setup;
    std::string Expected; // empty: the buffer is left as it was
};

// Makes gtest print a case by its name, since the std::function member has no readable form.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.Name;
}

class SimulatorRead : public SimulatedEncoder, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SimulatorRead, LeavesTheCardText) {
    Change(GetParam().Setup);
    // Unterminated, so the check below proves the read itself wrote the NUL at 56.
    Buffer buffer = Filled('x', false);
    encoder_->GetCardInfo(buffer.data(), 0, 0);
    if (GetParam().Expected.empty()) {
        EXPECT_EQ(buffer, Filled('x', false));
    } else {
        EXPECT_EQ(Text(buffer), GetParam().Expected);
        EXPECT_EQ(buffer[56], '\0');
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, SimulatorRead,
    ::testing::Values(ReadCase{"NoCard", [](sim::State& s) { s.Card = sim::CardKind::None; },
                               "00000000"
                               "552100"
                               "0000" +
                                   std::string(38, '0')},
                      ReadCase{"Blank", [](sim::State& s) { s.Card = sim::CardKind::Blank; },
                               "FFFFFFFF"
                               "5521FF"
                               "FFFF" +
                                   std::string(38, 'F')},
                      ReadCase{"Written",
                               [](sim::State& s) {
                                   s.Card = sim::CardKind::Text;
                                   s.CardText = ACard;
                               },
                               ACard},
                      ReadCase{"Detached", [](sim::State& s) { s.Attached = false; }, ""}),
    [](const auto& p) { return std::string(p.param.Name); });

TEST_F(SimulatorContract, RoomCardWritesAGuestCard) {
    Buffer result = Filled(' ', false);
    EXPECT_EQ(Issue(result), 0);
    const std::string card = State().CardText;
    ASSERT_EQ(card.size(), 56u);
    EXPECT_EQ(card.substr(8, 6), "552101");
    EXPECT_EQ(card.substr(14, 4), "0034");
    // The 4 characters at 18 to 21 must equal the check that sim::CardCheck computes over the
    // card.
    EXPECT_EQ(card.substr(18, 4), sim::CardCheck(card));
    EXPECT_EQ(card.substr(22, 4), "0012");
    EXPECT_EQ(card.substr(26, 10), "2403071200");
    EXPECT_EQ(card.substr(36, 2), "01");
    // The room is stored as the hex of its ASCII digits, so 8 characters become 16.
    EXPECT_EQ(card.substr(38, 16), "3031303032303033"); // "01002003"
    EXPECT_EQ(card.substr(54, 2), "02");
    // The result text: the card data, a NUL, and the caller's spaces after it.
    EXPECT_EQ(Text(result), card.substr(18));
    EXPECT_EQ(std::string(result.data() + 39, 42), std::string(42, ' '));

    // Another issue time gives another card number.
    Buffer second = Filled(' ', false);
    Issue(second, "240305140710");
    // Compares the 4 characters from index 3, which change with the issue time.
    EXPECT_NE(State().CardText.substr(3, 4), card.substr(3, 4));
}

TEST_F(SimulatorContract, RoomCardWritesNothingWithoutCardOrEncoder) {
    for (const bool attached : {true, false}) {
        Change([&](sim::State& s) {
            s.Attached = attached;
            // Detached, the card is blank, so only the missing encoder can stop the write.
            s.Card = attached ? sim::CardKind::None : sim::CardKind::Blank;
        });
        Buffer result = Filled(' ', false);
        Issue(result);
        EXPECT_EQ(result, Filled(' ', false)) << "attached " << attached;
        EXPECT_NE(State().Card, sim::CardKind::Text) << "attached " << attached;
    }
}

TEST_F(SimulatorContract, FailedWriteLeavesTheCardOnce) {
    Change([](sim::State& s) {
        s.Card = sim::CardKind::Text;
        s.CardText = ACard;
        s.FailNextWrite = true;
    });
    Buffer result = Filled(' ', false);
    Issue(result);
    EXPECT_EQ(State().CardText, ACard);
    // FailNextWrite is cleared by the failed write, so only one write fails.
    EXPECT_FALSE(State().FailNextWrite);
    EXPECT_NE(Text(result).substr(0, 16), ACard.substr(18, 16));

    Issue(result);
    // The second issue succeeds, and the result again equals the card from position 18.
    EXPECT_EQ(State().CardText.substr(18), Text(result));
}

TEST_F(SimulatorContract, CountsCallsThatOverlap) {
    encoder_->Buzzer(0, 0);
    encoder_->IniUsb();
    // Two calls one after the other count no overlap.
    EXPECT_EQ(State().Overlaps, 0);

    ::setenv("ENCODER_SIM_LATENCY_MS", "1000", 1);
    // The latency keeps the first call busy long enough for the second to start inside it.
    std::thread first([&] { encoder_->Buzzer(0, 0); });
    // Start the second call once the first is marked busy.
    ASSERT_TRUE(WaitUntilBusy());
    std::thread second([&] { encoder_->Buzzer(0, 0); });
    first.join();
    second.join();

    const sim::State s = State();
    // One overlap for the second call; the beep count of 3 is the earlier beep plus both threaded
    // ones.
    EXPECT_EQ(s.Overlaps, 1);
    EXPECT_EQ(s.Beeps, 3);
    EXPECT_TRUE(s.Busy.empty());
}

TEST_F(SimulatorContract, CallerKilledMidCallIsNoOverlap) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("ENCODER_SIM_LATENCY_MS", "60000", 1);
        encoder_->Buzzer(0, 0);
        ::_exit(0);
    }
    // The result is kept and asserted only after the child is killed and reaped, so a failed wait
    // never leaves it running.
    const bool busy = WaitUntilBusy();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(busy);

    encoder_->Buzzer(0, 0);
    const sim::State s = State();
    // The killed call's busy mark does not make the next call count as an overlap, and it leaves
    // no Busy entry behind.
    EXPECT_EQ(s.Overlaps, 0);
    EXPECT_EQ(s.Beeps, 1);
    EXPECT_TRUE(s.Busy.empty());
}

TEST_F(SimulatorContract, RefusesAStateFileThatIsASymlink) {
    const std::string target = dir_.File("elsewhere");
    WriteFile(target, "precious\n");
    std::filesystem::create_symlink(target, dir_.File("link.state"));
    ::setenv("ENCODER_SIM_STATE", dir_.File("link.state").c_str(), 1);
    // Pointing the state path at a symlink makes the device fail to start, and the file behind the
    // link keeps its contents.
    EXPECT_NE(encoder_->IniUsbDevice(), 0);
    EXPECT_EQ(ReadFile(target), "precious\n");
}

struct CommandCase {
    const char* Name;
    std::vector<std::string> Args;
    std::function<void(sim::State&)> Expected; // applied to the state before the command
};

void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.Name;
}

class EncoderSimCommand : public SimulatedEncoder,
                          public ::testing::WithParamInterface<CommandCase> {};

TEST_P(EncoderSimCommand, ChangesTheState) {
    // Start from a state unlike the defaults in every field a command sets.
    Change([](sim::State& s) {
        s.Attached = true;
        s.HotelId = 9;
        s.CustomerNo = 8;
        s.Card = sim::CardKind::Text;
        s.CardText = ACard;
        s.Beeps = 4;
        s.Overlaps = 2;
        s.Calls = 11;
    });
    // The expected state is the current one changed only as the case says, so a command that also
    // touches any other field fails the comparison.
    sim::State expected = State();
    GetParam().Expected(expected);
    const CommandResult r = RunEncoderSim(GetParam().Args);
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(State(), expected);
}

// 8 ones, the guest header and 42 twos: a 56-character card that differs from ACard.
const std::string Other = std::string(8, '1') + "552101" + std::string(42, '2');

INSTANTIATE_TEST_SUITE_P(
    Commands, EncoderSimCommand,
    ::testing::Values(CommandCase{"Detach", {"detach"}, [](sim::State& s) { s.Attached = false; }},
                      CommandCase{"Blank",
                                  {"blank"},
                                  [](sim::State& s) {
                                      s.Card = sim::CardKind::Blank;
                                      s.CardText.clear();
                                  }},
                      CommandCase{"Remove",
                                  {"remove"},
                                  [](sim::State& s) {
                                      s.Card = sim::CardKind::None;
                                      s.CardText.clear();
                                  }},
                      CommandCase{"Put", {"put", Other}, [](sim::State& s) { s.CardText = Other; }},
                      CommandCase{"FailNextWrite",
                                  {"fail-next-write"},
                                  [](sim::State& s) { s.FailNextWrite = true; }},
                      CommandCase{"Identity",
                                  {"identity", "4660", "65535"},
                                  [](sim::State& s) {
                                      s.HotelId = 4660;
                                      s.CustomerNo = 65535;
                                  }},
                      CommandCase{"Reset", {"reset"}, [](sim::State& s) { s = sim::State{}; }},
                      CommandCase{"ShowChangesNothing", {"show"}, [](sim::State&) {}}),
    [](const auto& p) { return std::string(p.param.Name); });

TEST_F(SimulatedEncoder, EncoderSimRefusesBadInput) {
    const sim::State before = State();
    // One character short of a card, a missing argument, 65536 (one past the 65535 accepted
    // elsewhere), a non-number and an unknown command.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"put", ACard.substr(1)},
                                                 {"put"},
                                                 {"identity", "65536", "1"},
                                                 {"identity", "1", "x"},
                                                 {"plug"}}) {
        const CommandResult r = RunEncoderSim(args);
        EXPECT_EQ(r.ExitCode, 2) << args[0];
        EXPECT_NE(r.Output.find("encoder-sim:"), std::string::npos) << r.Output;
    }
    // None of the refused commands changed the state.
    EXPECT_EQ(State(), before);
}

TEST_F(SimulatedEncoder, EncoderSimShowsTheCardFieldByField) {
    Change([](sim::State& s) {
        s.Card = sim::CardKind::Text;
        s.CardText =
            sim::GuestCardText(0x12, 0x34, "240305140709", true, "2403071200", "01002003", 2);
    });
    // With no arguments the tool decodes the stored card: 0x34 shows as 52, 0x12 as 18 and the
    // check-out as a date. It also shows the room digits as text, whether the check matches, and
    // the state file's path.
    const CommandResult r = RunEncoderSim({});
    EXPECT_EQ(r.ExitCode, 0);
    for (const char* part :
         {"header:      552101  (guest card)", "customer:    0034  (52)", "hotel:     0012  (18)",
          "check-out: 2403071200  (2024-03-07 12:00)", "(opens a deadbolted door)",
          "(\"01002003\")", "check:     ", "(matches)", StatePath().c_str()})
        EXPECT_NE(r.Output.find(part), std::string::npos) << part << "\n" << r.Output;

    // The help text describes the card positions and names the variable that sets the state file.
    const CommandResult help = RunEncoderSim({"--help"});
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_NE(help.Output.find("positions 4-7 are the"), std::string::npos);
    EXPECT_NE(help.Output.find("ENCODER_SIM_STATE"), std::string::npos);
}

} // namespace
} // namespace keyvane::test
