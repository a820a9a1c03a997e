/*
 * Plays the PMS end of a FIAS link over loopback sockets for tests. A FakePms either listens and
 * accepts the lock side's connection or connects to it. Send frames each record as STX, the text
 * converted from UTF-8 to the link's code page, then ETX. Incoming bytes collect in inbox_ through
 * Fill, and Next cuts whole records out of it and converts them back to UTF-8; Until, Ask and
 * Handshake are built on Next. Accept and Connect drop any earlier connection and empty inbox_, so
 * bytes from one connection never show up as records of the next.
 */
#include "FakePms.h"

#include <arpa/inet.h>
#include <iconv.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace keyvane::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

// `text` from one code page to another, through iconv itself rather than
// the link's own conversion.
std::string Convert(const std::string& from, const std::string& to, const std::string& text) {
    // Equal names skip iconv, so on a UTF-8 link the bytes pass through untouched, invalid ones
    // included.
    if (from == to)
        return text;
    iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("no conversion from " + from + " to " + to);
    // iconv needs non-const pointers, hence the copy. The output buffer allows four bytes per
    // input byte plus slack; a single call is made, so a full buffer would make iconv fail and
    // this function throw.
    std::string in = text, out(text.size() * 4 + 16, '\0');
    char* inPtr = in.data();
    char* outPtr = out.data();
    std::size_t inLeft = in.size(), outLeft = out.size();
    const std::size_t rc = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    ::iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1))
        throw std::runtime_error("'" + text + "' does not convert from " + from + " to " + to);
    // outLeft is the unused tail, so cutting it off leaves exactly the converted bytes.
    out.resize(out.size() - outLeft);
    return out;
}

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Milliseconds left until deadline, clamped at 0, so a deadline already passed makes poll return
// at once rather than wait forever on a negative timeout.
int WaitMs(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

FakePms::FakePms(std::string codePage) : codePage_(std::move(codePage)) {}

FakePms::~FakePms() {
    Drop();
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

std::uint16_t FakePms::Listen() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t length = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 4) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        throw std::runtime_error(std::string("fake PMS cannot listen: ") + std::strerror(errno));
    return ntohs(a.sin_port);
}

// Waits up to limit for a pending connection. Only once one is pending is the current connection
// dropped and replaced, with closed_ and inbox_ reset for the new one.
bool FakePms::Accept(Ms limit) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    Drop();
    fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    closed_ = false;
    inbox_.clear();
    return fd_ >= 0;
}

void FakePms::Connect(std::uint16_t port, Ms limit, const std::string& from) {
    Drop();
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = Loopback(0);
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        const sockaddr_in a = Loopback(port);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
            break;
        ::close(fd_);
        fd_ = -1;
        if (SteadyClock::now() > deadline)
            throw std::runtime_error("the lock side does not listen on " + std::to_string(port));
        std::this_thread::sleep_for(Ms(20));
    }
    // Each send goes out as its own segment, so that split records arrive split.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    closed_ = false;
    inbox_.clear();
}

void FakePms::Drop() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void FakePms::SendBytes(const std::string& bytes) {
    // MSG_NOSIGNAL makes a send to a closed peer an error here instead of SIGPIPE; a short send
    // throws as well.
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error(std::string("fake PMS cannot send: ") + std::strerror(errno));
}

void FakePms::Send(const std::string& text) {
    // Only Send counts toward RecordsSent; raw SendBytes does not.
    SendBytes("\x02" + Convert("UTF-8", codePage_, text) + "\x03");
    ++sent_;
}

// Once recv has reported the peer's close (0) or an error, closed_ stays set, and later calls
// return false without polling.
bool FakePms::Fill(Ms limit) {
    if (closed_ || fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    inbox_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> FakePms::Next(Ms limit) {
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
        // Bytes before the first STX are noise and are erased together with the record. An STX
        // whose ETX has not arrived yet waits for more bytes. For example, inbox_
        // "\r\n\x02KA|\x03" gives "KA|" and leaves inbox_ empty.
        const std::size_t stx = inbox_.find('\x02');
        const std::size_t etx = stx == std::string::npos ? stx : inbox_.find('\x03', stx);
        if (etx != std::string::npos) {
            const std::string bytes = inbox_.substr(stx + 1, etx - stx - 1);
            inbox_.erase(0, etx + 1);
            ++taken_;
            return Convert(codePage_, "UTF-8", bytes);
        }
        // Each wait uses only the time left, so limit bounds the whole call, not each read.
        if (!Fill(Ms(WaitMs(deadline))))
            return std::nullopt;
    }
}

std::vector<std::string> FakePms::Until(const std::string& type, Ms limit) {
    const auto deadline = SteadyClock::now() + limit;
    std::vector<std::string> records;
    for (;;) {
        const auto record = Next(Ms(WaitMs(deadline)));
        if (!record) {
            std::string seen;
            for (const auto& r : records)
                seen += "\n  " + r;
            throw std::runtime_error("no " + type + " from the lock side; it sent:" + seen);
        }
        records.push_back(*record);
        // Records that arrive before the wanted type are kept and returned with it, in arrival
        // order.
        if (record->starts_with(type + "|"))
            return records;
    }
}

bool FakePms::ClosedByLockSide(Ms limit) {
    const auto deadline = SteadyClock::now() + limit;
    // Fill returning false while closed_ is still unset means no bytes came in the time left.
    // Bytes that did come stay in inbox_ for Next.
    while (!closed_ && SteadyClock::now() < deadline)
        if (!Fill(Ms(WaitMs(deadline))) && !closed_)
            return false;
    return closed_;
}

std::vector<std::string> FakePms::Handshake() {
    Send("LS|DA261215|TI102030|");
    auto records = Until("LA");
    Send("LA|");
    return records;
}

std::string FakePms::Ask(const std::string& record) {
    Send(record);
    // A KZ read is answered by KZ and every other key record by KA. Records before the answer,
    // such as refusals of earlier sends, are discarded.
    const std::string answer = record.starts_with("KZ|") ? "KZ" : "KA";
    return Until(answer).back();
}

// Scanning starts after the first '|', so the record type is never taken for a field. An id
// matches at the start of a field; for example, Field("KA|ASOK|CTx|", "AS") finds at=2 and end=7
// and returns substr(5, 2) = "OK". A last field with no closing '|' runs to the end of the text.
std::string Field(const std::string& record, const std::string& id) {
    std::size_t at = record.find('|');
    while (at != std::string::npos && at + 1 < record.size()) {
        const std::size_t end = record.find('|', at + 1);
        if (record.compare(at + 1, id.size(), id) == 0)
            return record.substr(at + 1 + id.size(), end - at - 1 - id.size());
        at = end;
    }
    return "";
}

} // namespace keyvane::test
