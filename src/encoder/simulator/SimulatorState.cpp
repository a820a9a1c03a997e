#include "encoder/simulator/SimulatorState.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace keyvane::sim {
namespace {

constexpr const char* Magic = "encoder-sim-state 1";
constexpr int MaxLatencyMs = 60'000;
// A call that has been marked busy for this long is taken as dead even if its
// pid lives on (the pid may have been reused).
constexpr std::int64_t StaleAfterMs = 10 * 60'000;

std::int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string Hex(unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, value);
    return buf;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

template <class T> bool ParseNumber(std::string_view text, T& out) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return false;
    out = value;
    return true;
}

std::uint16_t Crc16(std::string_view bytes) {
    std::uint16_t crc = 0xFFFF;
    for (unsigned char b : bytes) {
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::uint32_t Fnv1a(std::string_view bytes) {
    std::uint32_t h = 2166136261u;
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

std::string_view Field(std::string_view text, std::size_t from, std::size_t count) {
    if (from < 1 || from > text.size())
        return {};
    return text.substr(from - 1, count);
}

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

BusyEntry BusyEntry::Current() {
    return {::getpid(), static_cast<pid_t>(::syscall(SYS_gettid)), NowMs()};
}

bool BusyEntry::IsRunning(std::int64_t nowMs) const {
    if (Pid <= 0 || nowMs - StartMs > StaleAfterMs)
        return false;
    return ::kill(Pid, 0) == 0 || errno == EPERM;
}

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
    for (std::size_t i = 0; i < s.Busy.size(); ++i)
        out << (i ? " " : "") << s.Busy[i].Pid << ':' << s.Busy[i].Tid << ':' << s.Busy[i].StartMs;
    out << '\n';
    return out.str();
}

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
                const auto a = item.find(':'), b = item.rfind(':');
                if (a == std::string::npos || a == b)
                    continue;
                const std::string_view v(item);
                if (ParseNumber(v.substr(0, a), e.Pid) &&
                    ParseNumber(v.substr(a + 1, b - a - 1), e.Tid) &&
                    ParseNumber(v.substr(b + 1), e.StartMs))
                    s.Busy.push_back(e);
            }
        }
    }
    return s;
}

std::string StatePath() {
    if (const char* p = std::getenv("ENCODER_SIM_STATE"); p && *p)
        return p;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        return std::string(run) + "/encoder-sim.state";
    return "/tmp/encoder-sim-" + std::to_string(::geteuid()) + ".state";
}

int CallLatencyMs() {
    const char* text = std::getenv("ENCODER_SIM_LATENCY_MS");
    int ms = 0;
    if (!text || !ParseNumber(std::string_view(text), ms) || ms < 0)
        return 0;
    return std::min(ms, MaxLatencyMs);
}

StateFile::StateFile(const std::string& path) {
    // No symlinks and only our own regular file: the default path lies in a
    // directory that every user may write.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        throw SimulatorError("cannot open state file " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd_);
        throw SimulatorError("state file " + path + " is not a regular file of this user");
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int err = errno;
            ::close(fd_);
            throw SimulatorError("cannot lock state file " + path + ": " + std::strerror(err));
        }
    }
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || text.size() > 65536)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    fileSize_ = text.size();
    state_ = Parse(text);
}

StateFile::~StateFile() {
    if (fd_ >= 0)
        ::close(fd_); // also drops the lock
}

void StateFile::Save() {
    const std::string text = Serialize(state_);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw SimulatorError(std::string("cannot write state file: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    // Most calls leave the file as long as it was; cutting it costs a journal entry.
    if (text.size() < fileSize_ && ::ftruncate(fd_, static_cast<off_t>(text.size())) != 0)
        throw SimulatorError(std::string("cannot write state file: ") + std::strerror(errno));
    fileSize_ = text.size();
}

int RunCall(int failResult, const std::function<int(State&)>& op) {
    try {
        const std::string path = StatePath();
        const BusyEntry me = BusyEntry::Current();
        const int latencyMs = CallLatencyMs();
        if (latencyMs == 0) {
            // An instant call runs whole under the lock: nothing can start
            // beside it, so one step of the file is enough.
            StateFile file(path);
            State& s = file.Get();
            std::erase_if(s.Busy, [&](const BusyEntry& e) { return !e.IsRunning(me.StartMs); });
            if (!s.Busy.empty())
                ++s.Overlaps;
            ++s.Calls;
            const int result = op(s);
            file.Save();
            return result;
        }
        {
            StateFile file(path);
            State& s = file.Get();
            std::erase_if(s.Busy, [&](const BusyEntry& e) { return !e.IsRunning(me.StartMs); });
            if (!s.Busy.empty())
                ++s.Overlaps;
            s.Busy.push_back(me);
            ++s.Calls;
            file.Save();
        }
        // Slow like a real device, but without the lock, so that a call that
        // comes in meanwhile sees this one running.
        std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs));
        StateFile file(path);
        State& s = file.Get();
        std::erase(s.Busy, me);
        const int result = op(s);
        file.Save();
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
    std::string text = Hex(Fnv1a(issueTime), 8) + GuestCardHeader +
                       Hex(static_cast<unsigned>(customerNo) & 0xFFFF, 4);
    text += "0000"; // check, filled in below
    text += Hex(static_cast<unsigned>(hotelId) & 0xFFFF, 4);
    for (std::size_t i = 0; i < 10; ++i) {
        const char c = i < checkOut.size() ? checkOut[i] : 'F';
        text +=
            IsHexDigit(c) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : 'F';
    }
    text += deadbolt ? "01" : "00";
    for (std::size_t i = 0; i < 8; ++i)
        text += Hex(i < room.size() ? static_cast<unsigned char>(room[i]) : 0u, 2);
    text += Hex(static_cast<unsigned>(kind) & 0xFF, 2);
    text.replace(18, 4, CardCheck(text));
    return text;
}

std::string CardData(std::string_view cardText) {
    return std::string(Field(cardText, 19, 38));
}

std::string CardCheck(std::string_view cardText) {
    std::string covered(Field(cardText, 1, 18));
    covered += Field(cardText, 23, 34);
    return Hex(Crc16(covered), 4);
}

std::string IdentityText(int hotelId, int customerNo) {
    return "USBENC" + Hex(static_cast<unsigned>(hotelId) & 0xFFFF, 4) +
           Hex(static_cast<unsigned>(customerNo) & 0xFFFF, 4);
}

std::string DescribeCard(std::string_view t) {
    std::ostringstream out;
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
    if (header != GuestCardHeader)
        return out.str();
    const std::string_view checkOut = Field(t, 27, 10), deadbolt = Field(t, 37, 2);
    out << "    check:     " << Field(t, 19, 4)
        << (Field(t, 19, 4) == CardCheck(t) ? "  (matches)" : "  (does not match)") << '\n'
        << "    hotel:     " << Field(t, 23, 4) << "  (" << hexValue(Field(t, 23, 4)) << ")\n"
        << "    check-out: " << checkOut;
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
