// How much one peer can make the day log grow: keyvaned on the simulated
// encoder under three floods, each for the same time, and the log's growth
// under each. Not a test: it prints one table, and the machine is shared.
//   - a FIAS peer sending KM records as fast as their answers come back;
//   - junk (not XML) on the XML port from one address, 8 connections at once;
//   - 64 kiosks, each from an address of its own, reading the card over the
//     HTTP API on kept connections.
#include "cli/PmsEnd.h"
#include "support/DaemonHome.h"
#include "support/FreePort.h"
#include "support/LogFiles.h"
#include "support/TempDir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace keyvane::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Log growth during one flood, with the flood's request count and the total the log itself
// reported as not written; Row turns Bytes over Seconds into rates.
struct Growth {
    double Bytes = 0;
    double Seconds = 0;
    long Requests = 0;
    long NotWrittenSaid = 0; // lines the log said it did not write
};

// Size in bytes of the daemon's day log, or 0 when the desk gives no log path; the error_code
// overload keeps a missing file from throwing.
std::uintmax_t LogSize(const DaemonHome& desk) {
    std::error_code ec;
    const std::string path = desk.LogPath();
    return path.empty() ? 0 : std::filesystem::file_size(path, ec);
}

// The counts in the log's "lines not written" lines, from `from` on.
long NotWrittenCounted(const std::string& log, std::size_t from) {
    long total = 0;
    const std::string mark = "行未写入";
    // Each occurrence of the mark is searched from `from` on, so text logged before this flood is
    // not counted. The number is parsed right after the prefix, whose size is its UTF-8 byte
    // length, only when that prefix starts under 32 bytes before the mark: a prefix at byte 100
    // and a mark at byte 110 give at - begin = 10, and atol reads the digits after the prefix up
    // to the first non-digit.
    for (std::size_t at = log.find(mark, from); at != std::string::npos;
         at = log.find(mark, at + 1)) {
        std::size_t begin = log.rfind("另有 ", at);
        if (begin != std::string::npos && at - begin < 32)
            total += std::atol(log.c_str() + begin + std::string("另有 ").size());
    }
    return total;
}

// Runs `flood` for `duration` and measures what the log grew by meanwhile.
Growth Measure(DaemonHome& desk, std::chrono::milliseconds duration,
               const std::function<long(Clock::time_point)>& flood) {
    // Both sizes are taken before the flood: the file size gives the byte growth, and the text
    // length is where the count of unwritten lines starts.
    const std::uintmax_t before = LogSize(desk);
    const std::size_t textBefore = desk.LogText().size();
    const auto start = Clock::now();
    const long requests = flood(start + duration);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Seconds was taken before this pause, so bytes written during the pause count toward growth
    // but the pause is not in the divisor.
    std::this_thread::sleep_for(1500ms); // the last second's count
    Growth g;
    g.Bytes = static_cast<double>(LogSize(desk) - before);
    g.Seconds = seconds;
    g.Requests = requests;
    g.NotWrittenSaid = NotWrittenCounted(desk.LogText(), textBefore);
    return g;
}

int ConnectFrom(const std::string& from, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The local port stays 0, so the kernel picks a fresh source port for each connection.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops over partial sends until every byte is out; MSG_NOSIGNAL turns a peer that has closed into
// a false return rather than a SIGPIPE.
bool SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends 200 KM records in one write, then waits for one answer per record before the next batch,
// so the peer is never more than one batch ahead; a 5 s silence ends the flood early with the
// answers counted so far.
long FiasFlood(DaemonHome& desk, keyvane::PmsEnd& pms, Clock::time_point end) {
    (void)desk;
    long answered = 0;
    std::string batch;
    constexpr int PerBatch = 200;
    for (int i = 0; i < PerBatch; ++i)
        batch += "\x02KM|KC1|WS7|RN208|G#" + std::to_string(i) + "|RO207|\x03";
    while (Clock::now() < end) {
        pms.SendBytes(batch);
        for (int i = 0; i < PerBatch; ++i) {
            if (!pms.Next(5s))
                return answered;
            ++answered;
        }
    }
    return answered;
}

long XmlJunkFlood(std::uint16_t port, Clock::time_point end) {
    std::atomic<long> sent{0};
    std::vector<std::thread> threads;
    const std::string junk = std::string(300, 'j') + '\0';
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            char buffer[256];
            while (Clock::now() < end) {
                const int fd = ConnectFrom("127.0.0.1", port);
                // A failed connect is retried at once, with no pause.
                if (fd < 0)
                    continue;
                if (SendAll(fd, junk))
                    ++sent;
                // Reading until recv returns 0 or an error waits out the daemon's answer and
                // close, so each thread holds at most one connection at a time.
                while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                }
                ::close(fd);
            }
        });
    for (auto& t : threads)
        t.join();
    return sent;
}

// One kiosk: GET /v1/encoders/1/card on one kept connection, from `from`.
long Kiosk(const std::string& from, std::uint16_t port, const std::string& token,
           Clock::time_point end) {
    // Sends one GET at a time on a kept connection and parses each answer by its headers and
    // Content-Length before sending the next. Any send failure, short read or close drops the
    // connection and reconnects, pausing 10 ms only when connecting fails. Returns the number of
    // whole answers.
    long answered = 0;
    const std::string request = "GET /v1/encoders/1/card HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Authorization: Bearer " +
                                token + "\r\n\r\n";
    int fd = -1;
    std::string inbox;
    char buffer[4096];
    while (Clock::now() < end) {
        if (fd < 0) {
            fd = ConnectFrom(from, port);
            // Clearing here drops bytes left from a lost connection, so they are never read as the
            // head of the next answer.
            inbox.clear();
            if (fd < 0) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
        }
        if (!SendAll(fd, request)) {
            ::close(fd);
            fd = -1;
            continue;
        }
        // One answer: its headers, then Content-Length bytes.
        bool whole = false;
        while (!whole) {
            // An answer is whole once the blank line after the headers is in and head + 4 +
            // Content-Length bytes are buffered: a head at 120 with a length of 50 needs 174
            // bytes. A Content-Length found after the blank line belongs to the body and is
            // ignored; a missing one counts as 0.
            const std::size_t head = inbox.find("\r\n\r\n");
            if (head != std::string::npos) {
                const std::size_t at = inbox.find("Content-Length: ");
                // 16 is the length of "Content-Length: "; stoul stops at the CR after the digits.
                const std::size_t length =
                    at != std::string::npos && at < head ? std::stoul(inbox.substr(at + 16)) : 0;
                if (inbox.size() >= head + 4 + length) {
                    // Only this answer's bytes are erased, so any bytes already received past it
                    // stay for the next loop.
                    inbox.erase(0, head + 4 + length);
                    whole = true;
                    break;
                }
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            inbox.append(buffer, static_cast<std::size_t>(n));
        }
        if (!whole) {
            ::close(fd);
            fd = -1;
            continue;
        }
        ++answered;
    }
    if (fd >= 0)
        ::close(fd);
    return answered;
}

long KioskFlood(std::uint16_t port, const std::string& token, Clock::time_point end) {
    std::atomic<long> answered{0};
    std::vector<std::thread> kiosks;
    for (int k = 0; k < 64; ++k)
        kiosks.emplace_back(
            [&, k] { answered += Kiosk("127.0.0." + std::to_string(2 + k), port, token, end); });
    for (auto& t : kiosks)
        t.join();
    return answered;
}

// perSecond is log growth in bytes per second, shown as MB per 10 s, MB per minute and KB per
// second with 1 MB = 1e6 bytes: 250,000 bytes over 10 s is 25,000 B/s, printed as 0.25, 1.50 and
// 25.0.
void Row(const char* flood, const Growth& g) {
    const double perSecond = g.Bytes / g.Seconds;
    std::printf("| %-34s | %10.2f MB | %9.2f MB | %10.1f KB | %9ld | %12ld |\n", flood,
                perSecond * 10 / 1e6, perSecond * 60 / 1e6, perSecond / 1e3, g.Requests,
                g.NotWrittenSaid);
}

} // namespace

int main(int argc, char** argv) {
    // The flood length comes from the first argument, 10 s by default; each of the three floods
    // runs this long, plus the 1.5 s pause in Measure.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const auto duration = std::chrono::milliseconds(static_cast<long>(seconds * 1000));

    DaemonHome::Settings settings;
    settings.SaveDoorlockRecord = false;
    settings.UseNativeDoorlockDb = false;
    DaemonHome desk(settings);
    const std::uint16_t linkPort = FreePort(), apiPort = FreePort();
    // The FIAS and HTTP sections go onto the end of the desk's existing Option.ini, each on a port
    // FreePort chose, before the daemon starts and reads the file.
    WriteFile(desk.File("Option.ini"),
              ReadFile(desk.File("Option.ini")) + "[FiasOption]\r\nListenPort=" +
                  std::to_string(linkPort) + "\r\nFiasLanguage=en\r\n" +
                  "[HttpOption]\r\nListen=127.0.0.1:" + std::to_string(apiPort) + "\r\n");
    // The read-scope token is made before the daemon starts; the first line of keyvane-client's
    // output must begin with kv_, or the run stops.
    const RunResult token = desk.Run(
        "keyvane-client", {"token", "add", "kiosk", "--scopes", "read", "--home", desk.Home()});
    std::string kioskToken = token.Out.substr(0, token.Out.find_first_of("\r\n"));
    if (!kioskToken.starts_with("kv_")) {
        std::fprintf(stderr, "keyvane-client made no token: %s\n", token.Err.c_str());
        return 1;
    }
    desk.Start();
    // A guest card on the encoder for the kiosks to read.
    if (desk.Client(ClientIssueArgs("02", "0208")).Status != 0) {
        std::fprintf(stderr, "no card issued: %s\n", desk.LogText().c_str());
        return 1;
    }
    // The PMS end connects and handshakes before any measurement, so the FIAS flood's time holds
    // only KM traffic.
    keyvane::PmsEnd pms;
    pms.Connect(desk.FiasListenPort());
    pms.Handshake();

    // The floods run one after another on one daemon, and each is measured from the log size at
    // its own start.
    const Growth fias =
        Measure(desk, duration, [&](Clock::time_point end) { return FiasFlood(desk, pms, end); });
    const Growth xml = Measure(
        desk, duration, [&](Clock::time_point end) { return XmlJunkFlood(desk.Port(), end); });
    const Growth kiosks = Measure(desk, duration, [&](Clock::time_point end) {
        return KioskFlood(apiPort, kioskToken, end);
    });
    pms.Drop();
    desk.Stop();
    // When LOG_FLOODS_KEEP names a file, the whole log text is written there after the daemon
    // stops.
    if (std::getenv("LOG_FLOODS_KEEP"))
        WriteFile(std::getenv("LOG_FLOODS_KEEP"), desk.LogText());

    std::printf("Each flood for %.0f s; the log's growth per 10 s, per minute and per second.\n\n",
                seconds);
    std::printf("| %-34s | %13s | %12s | %13s | %9s | %12s |\n", "flood", "per 10 s", "per minute",
                "per second", "requests", "not written");
    // Each dash run is its column's printf width plus the two spaces around the cell: 34 + 2 = 36,
    // 13 + 2 = 15, and so on.
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(15, '-').c_str(),
                std::string(14, '-').c_str(), std::string(15, '-').c_str(),
                std::string(11, '-').c_str(), std::string(14, '-').c_str());
    Row("FIAS peer sending KM records", fias);
    Row("junk on the XML port, one address", xml);
    Row("64 kiosks reading the card", kiosks);
    return 0;
}
