/*
 * Keeps the simulated encoder's state in a shared text file and runs each library call against it.
 * RunCall finds the path, then, under the process mutex and the file's gate lock, opens or reuses
 * the file through LockCurrent, parses it, drops dead Busy entries, counts calls and overlaps,
 * runs the operation and serializes the state back. With a latency set, a call takes two locked
 * steps around a sleep and holds a slot lock in between, so that other callers see it running. The
 * rest builds and reads card texts: guest, blank and no-card texts, their CRC check and a readable
 * breakdown.
 */
#include "encoder/simulator/SimulatorState.h"

#include "encoder/simulator/SimulatorFile.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace keyvane::sim {
namespace {

// Serialize writes this as the first line; Parse skips it like any line without '='.
constexpr const char* Magic = "encoder-sim-state 1";
// CallLatencyMs clamps to this value, so no call sleeps longer than a minute.
constexpr int MaxLatencyMs = 60'000;

std::int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string Hex(unsigned value, int digits) {
    char buf[16];
    // The width is a minimum only, so Hex(0x12345, 4) gives "12345"; callers mask to 0xFFFF or
    // 0xFF to keep fields at their width.
    std::snprintf(buf, sizeof buf, "%0*X", digits, value);
    return buf;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The whole text must be the number: "12x" or "" fails and leaves out unchanged.
template <class T> bool ParseNumber(std::string_view text, T& out) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return false;
    out = value;
    return true;
}

// CRC-16 with polynomial 0x1021, start value 0xFFFF, most significant bit first and no final XOR.
std::uint16_t Crc16(std::string_view bytes) {
    std::uint16_t crc = 0xFFFF;
    for (unsigned char b : bytes) {
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// 32-bit FNV-1a with its standard offset basis and prime.
std::uint32_t Fnv1a(std::string_view bytes) {
    std::uint32_t h = 2166136261u;
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

// Positions are 1-based; position 0 or one past the end gives an empty view, and count is cut at
// the end, so Field("ABCDEF", 5, 4) is "EF".
std::string_view Field(std::string_view text, std::size_t from, std::size_t count) {
    if (from < 1 || from > text.size())
        return {};
    return text.substr(from - 1, count);
}

// Reads pairs of hex digits as bytes and stops at a 00 byte; an unprintable byte becomes '?', a
// bad pair makes the whole result "?", and an odd last digit is ignored, so "41420043" gives "AB".
std::string PrintableBytes(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        unsigned value = 0;
        if (std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16).ptr !=
            hex.data() + i + 2)
            return "?";
        if (value == 0)
            break;
        out += value >= 0x20 && value < 0x7F ? static_cast<char>(value) : '?';
    }
    return out;
}

} // namespace

// One key=value line per field; a Text card is written as its raw card text.
std::string Serialize(const State& s) {
    std::ostringstream out;
    out << Magic << '\n'
        << "attached=" << (s.Attached ? 1 : 0) << '\n'
        << "hotel=" << s.HotelId << '\n'
        << "customer=" << s.CustomerNo << '\n'
        << "card="
        << (s.Card == CardKind::None    ? std::string("none")
            : s.Card == CardKind::Blank ? std::string("blank")
                                        : s.CardText)
        << '\n'
        << "fail-next-write=" << (s.FailNextWrite ? 1 : 0) << '\n'
        << "beeps=" << s.Beeps << '\n'
        << "overlaps=" << s.Overlaps << '\n'
        << "calls=" << s.Calls << '\n'
        << "busy=";
    // Busy entries are written as pid:slot:startMs, separated by spaces.
    for (std::size_t i = 0; i < s.Busy.size(); ++i)
        out << (i ? " " : "") << s.Busy[i].Pid << ':' << s.Busy[i].Slot << ':' << s.Busy[i].StartMs;
    out << '\n';
    return out.str();
}

// Unknown keys, malformed values and lines without '=' are skipped, leaving State's defaults or an
// earlier value; a later line with the same key overwrites. A card value is taken as Text only at
// exactly CardTextLength characters.
State Parse(std::string_view text) {
    State s;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        int flag = 0;
        if (key == "attached" && ParseNumber(value, flag))
            s.Attached = flag != 0;
        else if (key == "hotel")
            ParseNumber(value, s.HotelId);
        else if (key == "customer")
            ParseNumber(value, s.CustomerNo);
        else if (key == "card") {
            if (value == "none")
                s.Card = CardKind::None;
            else if (value == "blank")
                s.Card = CardKind::Blank;
            else if (value.size() == CardTextLength) {
                s.Card = CardKind::Text;
                s.CardText = std::string(value);
            }
        } else if (key == "fail-next-write" && ParseNumber(value, flag))
            s.FailNextWrite = flag != 0;
        else if (key == "beeps")
            ParseNumber(value, s.Beeps);
        else if (key == "overlaps")
            ParseNumber(value, s.Overlaps);
        else if (key == "calls")
            ParseNumber(value, s.Calls);
        else if (key == "busy") {
            std::istringstream in{std::string(value)};
            std::string item;
            while (in >> item) {
                BusyEntry e;
                // a is the first colon and b the last; a single colon makes them equal, and an
                // item with more than two colons fails the middle parse, so "123:4:5000" gives pid
                // 123, slot 4, start 5000.
                const auto a = item.find(':'), b = item.rfind(':');
                if (a == std::string::npos || a == b)
                    continue;
                const std::string_view v(item);
                if (ParseNumber(v.substr(0, a), e.Pid) &&
                    ParseNumber(v.substr(a + 1, b - a - 1), e.Slot) &&
                    ParseNumber(v.substr(b + 1), e.StartMs))
                    s.Busy.push_back(e);
            }
        }
    }
    return s;
}

std::string StatePath() {
    return PlatformStatePath();
}

std::int64_t WallMs() {
    return NowMs();
}

// Writes only when ENCODER_SIM_JOURNAL is set and non-empty; each line holds the start time, the
// end time and the room, and a file that cannot be opened is skipped without any error.
void JournalWrite(std::int64_t startMs, std::string_view room) {
    const char* path = std::getenv("ENCODER_SIM_JOURNAL");
    if (!path || !*path)
        return;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%lld %lld %.*s\n", static_cast<long long>(startMs),
                     static_cast<long long>(NowMs()), static_cast<int>(room.size()), room.data());
        std::fclose(f);
    }
}

// Unset, non-numeric or negative gives 0, which selects RunCall's single-step path; "250" gives
// 250 and "90000" gives 60000.
int CallLatencyMs() {
    const char* text = std::getenv("ENCODER_SIM_LATENCY_MS");
    int ms = 0;
    if (!text || !ParseNumber(std::string_view(text), ms) || ms < 0)
        return 0;
    return std::min(ms, MaxLatencyMs);
}

// Holds the gate for the object's whole life: the constructor locks and reads, Save writes state_,
// and the destructor unlocks. No Purge or path check is made here.
StateFile::StateFile(const std::string& path) : file_(std::make_unique<SimulatorFile>(path)) {
    file_->LockGate();
    state_ = Parse(file_->ReadAll());
}

StateFile::~StateFile() {
    file_->UnlockGate();
}

void StateFile::Save() {
    file_->WriteAll(Serialize(state_));
}

namespace {

// The state file as this process keeps it open, and the slots that this
// process's calls hold in it (a process does not see its own locks).
struct Opened {
    explicit Opened(const std::string& path) : File(path) {}
    SimulatorFile File;
    std::bitset<SlotCount> OwnSlots;
};

// One per process: Mutex serialises this process's threads, Current is reused from call to call,
// and OwnCalls lists this process's running calls so that Purge keeps their entries.
struct ProcessEncoder {
    std::mutex Mutex;
    std::shared_ptr<Opened> Current;
    std::vector<BusyEntry> OwnCalls;
};

ProcessEncoder& Process() {
    static ProcessEncoder process;
#ifndef _WIN32
    // A child of fork() shares the parent's descriptor, and with it the
    // parent's locks: it must open the file for itself.
    static std::once_flag once;
    // Locking before fork means that no thread is halfway through a step when the child is made;
    // the parent's handler just unlocks again.
    std::call_once(once, [] {
        ::pthread_atfork([] { process.Mutex.lock(); }, [] { process.Mutex.unlock(); },
                         [] {
                             // With Current dropped, the child's next call opens the file anew;
                             // OwnCalls is cleared because the parent's running calls are not the
                             // child's.
                             process.Current.reset();
                             process.OwnCalls.clear();
                             process.Mutex.unlock();
                         });
    });
#endif
    return process;
}

// Only unlocks: LockCurrent has already taken the gate, and this gives it back on every exit,
// including when the operation throws.
class Gate {
  public:
    explicit Gate(SimulatorFile& file) : file_(file) {}
    ~Gate() { file_.UnlockGate(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

  private:
    SimulatorFile& file_;
};

// With the process mutex held: the file now at `path`, its gate locked.
std::shared_ptr<Opened> LockCurrent(ProcessEncoder& p, const std::string& path) {
    // Reopens when nothing is open or the path changed, and after locking checks that the file was
    // not deleted or replaced meanwhile; attempts 0 to 2 check, and attempt 3 returns without
    // checking, so there are at most four opens.
    for (int attempt = 0;; ++attempt) {
        if (!p.Current || p.Current->File.Path() != path)
            p.Current = std::make_shared<Opened>(path);
        p.Current->File.LockGate();
        if (attempt > 2 || p.Current->File.StillAtPath())
            return p.Current;
        p.Current->File.UnlockGate();
        p.Current.reset();
    }
}

// Drops the entries of calls that no longer run: their slot is free.
void Purge(State& s, Opened& o, const std::vector<BusyEntry>& own) {
    // Own entries stay; an entry with an out-of-range slot, or in a slot this process holds but
    // does not list, is dropped; any other entry stays only while another process holds its slot
    // lock.
    std::erase_if(s.Busy, [&](const BusyEntry& e) {
        if (std::find(own.begin(), own.end(), e) != own.end())
            return false;
        if (e.Slot < 0 || e.Slot >= SlotCount || o.OwnSlots[static_cast<std::size_t>(e.Slot)])
            return true;
        return !o.File.SlotHeldElsewhere(e.Slot);
    });
}

int ClaimSlot(Opened& o) {
    for (int slot = 0; slot < SlotCount; ++slot) {
        // A slot this process already holds would lock again without conflict, so OwnSlots is
        // checked first; with all 64 taken the call throws and RunCall fails.
        if (o.OwnSlots[static_cast<std::size_t>(slot)] || !o.File.TryLockSlot(slot))
            continue;
        o.OwnSlots.set(static_cast<std::size_t>(slot));
        return slot;
    }
    throw SimulatorError("more than " + std::to_string(SlotCount) + " calls at once");
}

// A running call's slot and entry, given back however the call ends.
class RunningCall {
  public:
    // Built with p.Mutex held; the destructor takes the mutex itself, which is why RunCall
    // declares running before its last lock_guard, so that the lock is released before this is
    // destroyed.
    RunningCall(ProcessEncoder& p, std::shared_ptr<Opened> o, const BusyEntry& me)
        : p_(p), o_(std::move(o)), me_(me) {
        p_.OwnCalls.push_back(me_);
    }
    ~RunningCall() {
        std::lock_guard lock(p_.Mutex);
        std::erase(p_.OwnCalls, me_);
        o_->File.UnlockSlot(me_.Slot);
        o_->OwnSlots.reset(static_cast<std::size_t>(me_.Slot));
    }
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;

  private:
    ProcessEncoder& p_;
    std::shared_ptr<Opened> o_;
    BusyEntry me_;
};

} // namespace

// Returns op's own result; any exception is printed to stderr and failResult returned instead.
int RunCall(int failResult, const std::function<int(State&)>& op) {
    try {
        const std::string path = StatePath();
        const int latencyMs = CallLatencyMs();
        ProcessEncoder& p = Process();
        if (latencyMs == 0) {
            // An instant call runs whole under the lock: nothing can start
            // beside it, so one step of the file is enough.
            std::lock_guard lock(p.Mutex);
            const auto o = LockCurrent(p, path);
            Gate gate(o->File);
            State s = Parse(o->File.ReadAll());
            Purge(s, *o, p.OwnCalls);
            // An overlap is counted when an entry of another running call is still listed after
            // Purge.
            if (!s.Busy.empty())
                ++s.Overlaps;
            ++s.Calls;
            // If op throws, nothing is written back, and Gate still unlocks.
            const int result = op(s);
            o->File.WriteAll(Serialize(s));
            return result;
        }
        // With a latency, the call takes two locked steps with the sleep between them.
        std::optional<RunningCall> running;
        BusyEntry me;
        {
            std::lock_guard lock(p.Mutex);
            const auto o = LockCurrent(p, path);
            Gate gate(o->File);
            State s = Parse(o->File.ReadAll());
            me = {CurrentProcessId(), ClaimSlot(*o), NowMs()};
            // Emplaced right after the slot is claimed, so that any later throw still gives the
            // slot back.
            running.emplace(p, o, me);
            // An entry left on this slot is from a call that died.
            std::erase_if(s.Busy, [&](const BusyEntry& e) { return e.Slot == me.Slot; });
            Purge(s, *o, p.OwnCalls);
            // Removes any earlier equal entry so that the push below leaves exactly one.
            std::erase(s.Busy, me);
            if (!s.Busy.empty())
                ++s.Overlaps;
            // Written now, so that any call that starts during the sleep finds this one busy.
            s.Busy.push_back(me);
            ++s.Calls;
            o->File.WriteAll(Serialize(s));
        }
        // Slow like a real device, but without the lock, so that a call that
        // comes in meanwhile sees this one running.
        std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs));
        std::lock_guard lock(p.Mutex);
        const auto o = LockCurrent(p, path);
        Gate gate(o->File);
        // Read again, since other calls may have changed the state during the sleep; op sees that
        // newer state, and overlaps are not counted twice.
        State s = Parse(o->File.ReadAll());
        std::erase(s.Busy, me);
        const int result = op(s);
        o->File.WriteAll(Serialize(s));
        return result;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "encoder simulator: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "encoder simulator: unexpected error\n");
    }
    return failResult;
}

std::string BlankCardText() {
    return std::string(8, 'F') + BlankCardHeader + std::string(4 + CardDataLength, 'F');
}

std::string NoCardText() {
    return std::string(8, '0') + NoCardHeader + std::string(4 + CardDataLength, '0');
}

std::string GuestCardText(int hotelId, int customerNo, std::string_view issueTime, bool deadbolt,
                          std::string_view checkOut, std::string_view room, int kind) {
    // Layout with a six-character header, as DescribeCard reads it: 1-8 serial from the issue
    // time, 9-14 header, 15-18 customer, 19-22 check, 23-26 hotel, 27-36 check-out, 37-38
    // deadbolt, 39-54 room, 55-56 kind.
    std::string text = Hex(Fnv1a(issueTime), 8) + GuestCardHeader +
                       Hex(static_cast<unsigned>(customerNo) & 0xFFFF, 4);
    text += "0000"; // check, filled in below
    text += Hex(static_cast<unsigned>(hotelId) & 0xFFFF, 4);
    for (std::size_t i = 0; i < 10; ++i) {
        // Ten characters: missing ones become 'F', non-hex ones 'F', and lower case is raised, so
        // "24-05" gives "24F05FFFFF".
        const char c = i < checkOut.size() ? checkOut[i] : 'F';
        text +=
            IsHexDigit(c) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : 'F';
    }
    text += deadbolt ? "01" : "00";
    // The first eight room bytes as two hex digits each, padded with 00, so "101" gives "313031"
    // and then ten zeros.
    for (std::size_t i = 0; i < 8; ++i)
        text += Hex(i < room.size() ? static_cast<unsigned char>(room[i]) : 0u, 2);
    text += Hex(static_cast<unsigned>(kind) & 0xFF, 2);
    // CardCheck skips positions 19-22, so the "0000" placeholder does not affect the check.
    text.replace(18, 4, CardCheck(text));
    return text;
}

std::string CardData(std::string_view cardText) {
    // Positions 19-56: check, hotel, check-out, deadbolt, room and kind.
    return std::string(Field(cardText, 19, 38));
}

std::string CardCheck(std::string_view cardText) {
    std::string covered(Field(cardText, 1, 18));
    covered += Field(cardText, 23, 34);
    return Hex(Crc16(covered), 4);
}

// Hotel 1 and customer 258 give "USBENC00010102".
std::string IdentityText(int hotelId, int customerNo) {
    return "USBENC" + Hex(static_cast<unsigned>(hotelId) & 0xFFFF, 4) +
           Hex(static_cast<unsigned>(customerNo) & 0xFFFF, 4);
}

std::string DescribeCard(std::string_view t) {
    std::ostringstream out;
    // Empty or partly non-hex fields show as "not hexadecimal"; otherwise the decimal value.
    const auto hexValue = [](std::string_view f) {
        unsigned v = 0;
        const auto r = std::from_chars(f.data(), f.data() + f.size(), v, 16);
        return f.empty() || r.ptr != f.data() + f.size() ? std::string("not hexadecimal")
                                                         : std::to_string(v);
    };
    const std::string_view header = Field(t, 9, 6);
    out << "  text:        " << t << '\n'
        << "  serial:      " << Field(t, 1, 8) << "  (card number, positions 4-7 \""
        << Field(t, 4, 4) << "\": " << hexValue(Field(t, 4, 4)) << ")\n"
        << "  header:      " << header
        << (header == GuestCardHeader ? "  (guest card)"
            : header == NoCardHeader  ? "  (no card)"
                                      : "  (not a guest card)")
        << '\n'
        << "  customer:    " << Field(t, 15, 4) << "  (" << hexValue(Field(t, 15, 4)) << ")\n"
        << "  card data:   " << Field(t, 19, 38) << '\n';
    // Texts without the guest header end after the card data.
    if (header != GuestCardHeader)
        return out.str();
    const std::string_view checkOut = Field(t, 27, 10), deadbolt = Field(t, 37, 2);
    out << "    check:     " << Field(t, 19, 4)
        << (Field(t, 19, 4) == CardCheck(t) ? "  (matches)" : "  (does not match)") << '\n'
        << "    hotel:     " << Field(t, 23, 4) << "  (" << hexValue(Field(t, 23, 4)) << ")\n"
        << "    check-out: " << checkOut;
    // Only ten digits are shown as a date, reading YYMMDDhhmm as 20YY-MM-DD hh:mm.
    if (checkOut.size() == 10 &&
        std::all_of(checkOut.begin(), checkOut.end(), [](char c) { return c >= '0' && c <= '9'; }))
        out << "  (20" << checkOut.substr(0, 2) << '-' << checkOut.substr(2, 2) << '-'
            << checkOut.substr(4, 2) << ' ' << checkOut.substr(6, 2) << ':' << checkOut.substr(8, 2)
            << ')';
    out << '\n'
        << "    deadbolt:  " << deadbolt
        << (deadbolt == "01"   ? "  (opens a deadbolted door)"
            : deadbolt == "00" ? "  (does not open a deadbolted door)"
                               : "")
        << '\n'
        << "    room:      " << Field(t, 39, 16) << "  (\"" << PrintableBytes(Field(t, 39, 16))
        << "\")\n"
        << "    kind:      " << Field(t, 55, 2) << '\n';
    return out.str();
}

} // namespace keyvane::sim
