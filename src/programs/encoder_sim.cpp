/*
 * Lets a person change the state of the simulated card encoder from the command line. The state is
 * kept in a file shared by every program that loads the simulated libraries. The first argument
 * picks a command, and the number of arguments is checked against it before the state file is
 * opened. `StateFile` loads the state, the command changes the `State` it hands out, and `Save`
 * writes it back. Saving happens only when a changing command succeeds, so `show`, a usage error
 * or a failed check leaves the file as it was.
 */
#include "encoder/simulator/SimulatorState.h"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

// encoder-sim: does to the simulated encoder what a person at a real one
// would do: plug it in or out, lay a card on it, take the card off.

using namespace keyvane::sim;

namespace {

constexpr const char* Help = R"(Usage: encoder-sim [COMMAND]

Drives the simulated card encoder that libPRORFL32.so and libd12c.so of this
build implement. Every program of the user that loads them sees the same
encoder, kept in the state file (see "path").

Commands:
  show                   the state, the card on the encoder decoded (default)
  attach                 plug the encoder in
  detach                 unplug it: IniUsbDevice fails, calls leave buffers alone
  blank                  lay a blank card on the encoder
  remove                 take the card off the encoder
  put TEXT               lay a card whose card text is TEXT (56 characters)
  fail-next-write        the next RoomCard leaves the card as it was
  identity HOTEL CUST    set the encoder's hotel identifier and customer
                         number (decimal, 0-65535)
  reset                  attached, identity 1/1, a blank card, counters zero
  path                   print the state file's path
  --help                 this text

Environment:
  ENCODER_SIM_STATE       the state file (default $XDG_RUNTIME_DIR/encoder-sim.state,
                          or /tmp/encoder-sim-<uid>.state without XDG_RUNTIME_DIR)
  ENCODER_SIM_LATENCY_MS  time each library call takes, in milliseconds (0-60000)
  ENCODER_SIM_JOURNAL     a file that gets a line for each card written: when the
                          call began and ended (ms since the epoch) and the room

Card text (what GetCardInfo leaves; positions count from 1, all hexadecimal):
  1-8    serial number, derived from the issue time; positions 4-7 are the
         card number
  9-14   header: 552101 guest card, 552100 no card on the encoder,
         5521FF blank card
  15-18  customer number
  19-56  card data (38 characters); of a guest card:
  19-22  check (CRC-16 over positions 1-18 and 23-56)
  23-26  hotel identifier
  27-36  check-out, yymmddhhnn
  37-38  deadbolt: 01 opens a deadbolted door, 00 does not
  39-54  room text, one byte per two digits, padded with 00
  55-56  the seventh argument of RoomCard (2)
  A blank card reads FFFFFFFF 5521FF FFFF and 38 F; no card reads
  00000000 552100 0000 and 38 zeros.
  RoomCard leaves the 38 characters of card data it wrote, and a NUL, in
  its result buffer. ReadBianHaoID leaves "USBENC", the hotel identifier and
  the customer number (4 hexadecimal digits each), and a NUL.
)";

// Accepts only a whole decimal number from 0 to 65535: "12x" fails the end check, "-1" parses and
// then fails the range, and "65536" is too big. `out` is written only on success.
bool ParseId(std::string_view text, int& out) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 0xFFFF)
        return false;
    out = value;
    return true;
}

void Show(const std::string& path, const State& s) {
    std::cout << "state file: " << path << '\n'
              << "encoder:    " << (s.Attached ? "attached" : "detached") << '\n'
              << "identity:   hotel " << s.HotelId << ", customer " << s.CustomerNo
              << "  (ReadBianHaoID: " << IdentityText(s.HotelId, s.CustomerNo) << ")\n";
    // `Blank` shows a card text built by `BlankCardText` rather than a stored one, since `blank`
    // clears `CardText`.
    switch (s.Card) {
    case CardKind::None:
        std::cout << "card:       none\n";
        break;
    case CardKind::Blank:
        std::cout << "card:       blank\n" << DescribeCard(BlankCardText());
        break;
    case CardKind::Text:
        std::cout << "card:       card text\n" << DescribeCard(s.CardText);
        break;
    }
    std::cout << "next write: " << (s.FailNextWrite ? "fails" : "succeeds") << '\n'
              << "beeps:      " << s.Beeps << '\n'
              << "overlaps:   " << s.Overlaps << '\n'
              << "calls:      " << s.Calls << '\n'
              << "busy:       ";
    // Busy entries are joined with ", ", and only the last gets a newline; for example, two
    // entries print as "pid 10 slot 0, pid 11 slot 1".
    if (s.Busy.empty())
        std::cout << "idle\n";
    for (std::size_t i = 0; i < s.Busy.size(); ++i)
        std::cout << (i ? ", " : "") << "pid " << s.Busy[i].Pid << " slot " << s.Busy[i].Slot
                  << (i + 1 == s.Busy.size() ? "\n" : "");
}

// Exit status 2 marks a usage error, unlike 1, which is used for a failure of the state file.
int Usage(const std::string& problem) {
    std::cerr << "encoder-sim: " << problem << "\nTry 'encoder-sim --help'.\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // `args` counts what follows the command: `encoder-sim put TEXT` has argc 3, so args is 1.
    // With no command, args is 0.
    const std::string command = argc > 1 ? argv[1] : "show";
    const int args = argc > 1 ? argc - 2 : 0;
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << Help;
        return 0;
    }
    // `path` is answered before the state file is opened, so printing it never touches the file.
    const std::string path = StatePath();
    if (command == "path") {
        std::cout << path << '\n';
        return 0;
    }
    // Only `put` takes one argument and only `identity` takes two. Every other word expects none,
    // so an unknown command with no arguments gets past this check and is refused at the final
    // else, after the file is opened.
    const int expected = command == "put" ? 1 : command == "identity" ? 2 : 0;
    if (args != expected)
        return Usage("wrong number of arguments for '" + command + "'");
    try {
        StateFile file(path);
        State& s = file.Get();
        if (command == "show") {
            Show(path, s);
            return 0;
        }
        if (command == "attach" || command == "detach") {
            s.Attached = command == "attach";
        } else if (command == "blank") {
            s.Card = CardKind::Blank;
            s.CardText.clear();
        } else if (command == "remove") {
            s.Card = CardKind::None;
            s.CardText.clear();
        } else if (command == "put") {
            const std::string text = argv[2];
            // The help gives 56 as the length of a card text.
            if (text.size() != CardTextLength)
                return Usage("a card text has 56 characters, not " + std::to_string(text.size()));
            // The range 0x20 to 0x7E is space through tilde, the printable ASCII characters.
            for (const char c : text)
                if (c < 0x20 || c > 0x7E)
                    return Usage("a card text holds printable ASCII characters only");
            s.Card = CardKind::Text;
            s.CardText = text;
        } else if (command == "fail-next-write") {
            s.FailNextWrite = true;
        } else if (command == "identity") {
            // If the hotel identifier parses but the customer number does not, `HotelId` is
            // already changed in memory, but the return skips `Save`, so the file keeps the old
            // pair.
            if (!ParseId(argv[2], s.HotelId) || !ParseId(argv[3], s.CustomerNo))
                return Usage("hotel identifier and customer number are 0-65535");
        } else if (command == "reset") {
            // Replaces the whole state with `State`'s default values, counters and busy list
            // included.
            s = State{};
        } else {
            return Usage("unknown command '" + command + "'");
        }
        // Reached only by a command that changed the state and passed its checks.
        file.Save();
        return 0;
    } catch (const SimulatorError& e) {
        std::cerr << "encoder-sim: " << e.what() << '\n';
        return 1;
    }
}
