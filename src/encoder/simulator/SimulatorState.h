#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The simulated encoder: one small state file shared by every process of the
// user, as one physical encoder is shared by everything plugged into it.
namespace keyvane::sim {

class SimulatorError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

constexpr std::size_t CardTextLength = 56;
constexpr std::size_t CardDataLength = 38;
constexpr const char* GuestCardHeader = "552101";
constexpr const char* NoCardHeader = "552100";
constexpr const char* BlankCardHeader = "5521FF";

enum class CardKind { None, Blank, Text };

// A library call running right now. It holds the lock of its slot while it
// runs, so a later call can tell it from one whose process was killed.
struct BusyEntry {
    long Pid = 0; // a Windows process id for a call made under Wine
    int Slot = -1;
    std::int64_t StartMs = 0;

    bool operator==(const BusyEntry&) const = default;
};

struct State {
    bool Attached = true;
    int HotelId = 1;
    int CustomerNo = 1;
    CardKind Card = CardKind::Blank;
    std::string CardText; // the 56 characters when Card is Text
    bool FailNextWrite = false;
    std::int64_t Beeps = 0;
    std::int64_t Overlaps = 0;
    std::int64_t Calls = 0;
    std::vector<BusyEntry> Busy;

    bool operator==(const State&) const = default;
};

// The text form of the state file; a line that does not parse keeps its default.
std::string Serialize(const State& state);
State Parse(std::string_view text);

// $ENCODER_SIM_STATE, else $XDG_RUNTIME_DIR/encoder-sim.state, else
// /tmp/encoder-sim-<uid>.state.
std::string StatePath();

// Latency of each library call in milliseconds, from $ENCODER_SIM_LATENCY_MS.
int CallLatencyMs();

// Milliseconds since the epoch, by the wall clock.
std::int64_t WallMs();
// With $ENCODER_SIM_JOURNAL set, one line appended to that file for each
// card written: when the call began and when the card took the text (both
// WallMs), and the room; so that a test can tell when a card was written.
void JournalWrite(std::int64_t startMs, std::string_view room);

class SimulatorFile;

// The state file opened and locked for as long as the object lives. A
// descriptor of its own, so that it contends with the calls of its own
// process as with any other.
class StateFile {
  public:
    explicit StateFile(const std::string& path);
    ~StateFile();
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    State& Get() { return state_; }
    void Save();

  private:
    std::unique_ptr<SimulatorFile> file_;
    State state_;
};

// Runs one library call: marks the encoder busy (counting an overlap when
// another call is running), waits the configured latency without holding
// the lock, then runs `op` under the lock and marks the call done. An
// instant call takes one locked step. Each process keeps the state file
// open and reopens it only when the path leads to another file. On an
// error with the state file it reports to stderr and returns `failResult`.
int RunCall(int failResult, const std::function<int(State&)>& op);

// Card texts, 56 characters: serial (1-8), header (9-14), customer (15-18),
// card data (19-56).
std::string BlankCardText();
std::string NoCardText();
std::string GuestCardText(int hotelId, int customerNo, std::string_view issueTime, bool deadbolt,
                          std::string_view checkOut, std::string_view room, int kind);
std::string CardData(std::string_view cardText); // positions 19-56

// Check value of a guest card (positions 19-22): CRC-16 over the rest.
std::string CardCheck(std::string_view cardText);

// The identity text that ReadBianHaoID leaves: "USBENC" + hotel + customer.
std::string IdentityText(int hotelId, int customerNo);

// Field-by-field description of a card text, for people.
std::string DescribeCard(std::string_view cardText);

} // namespace keyvane::sim
