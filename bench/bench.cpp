// Measures keyvaned against a floor: a minimal thread-per-connection server
// that reads up to a zero byte and answers a fixed reply of the same size,
// driven by the same client in the same run. Prints one table of medians,
// p99s and ratios; the machine is shared, so only the ratios mean much.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FakePms.h"
#include "client/ApiClient.h"
#include "support/FreePort.h"
#include "support/PostgresServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using keyvane::test::FreePort;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The floor's fixed reply: a ResultCode 200 DoorResponse ended by a zero byte, which Load requires
// as the last byte to count a success.
const std::string FloorReply =
    std::string("<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                "<ResultMessage>读卡成功</ResultMessage><CardNo>4660</CardNo></DoorResponse>") +
    '\0';

// The trailing zero byte ends a message on the XML port and is what the floor server waits for.
const std::string ReadRequest = std::string("<DoorRequest type=\"ReadCard\"/>") + '\0';

// Builds IssueCard number n: register id B<n>, room 1000 + n % 50, so rooms repeat every 50
// requests, and Copy True when n is a multiple of 3. For n = 53 this gives B53, room 1003, Copy
// False.
std::string IssueRequest(int n) {
    return "<DoorRequest type=\"IssueCard\"><RequestID/><RegisterId>B" + std::to_string(n) +
           "</RegisterId><Building>00</Building><Floor>02</Floor><Room>" +
           std::to_string(1000 + n % 50) +
           "</Room><Guest>Bench</Guest><InDate>2024-05-01</InDate><InTime>14:00:00</InTime>"
           "<OutDate>2030-05-03</OutDate><OutTime>12:00:00</OutTime><Copy>" +
           (n % 3 == 0 ? "True" : "False") + "</Copy></DoorRequest>" + '\0';
}

// ---- the floor server -------------------------------------------------------

[[noreturn]] void RunFloorServer(int port) {
    // Runs as a child of this same binary (main's --floor-server), with one detached thread per
    // connection. SIGPIPE is ignored so that a client that has left makes write fail instead of
    // killing the server.
    signal(SIGPIPE, SIG_IGN);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR lets the port FreePort chose be bound even if a recent socket on it is still in
    // TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    // sin_addr stays zero, so the floor listens on every address, including the 127.x addresses
    // that clients bind.
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 15) != 0) {
        // Failure ends the child with status 1, which the parent notices only as the port never
        // accepting.
        perror("floor server");
        _exit(1);
    }
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is skipped, and the loop keeps serving.
        if (fd < 0)
            continue;
        std::thread([fd] {
            char buf[4096];
            for (;;) {
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                // The reply goes out once any chunk holds a zero byte, whatever came before it; a
                // request whose zero byte arrives in a later chunk still gets its reply, because
                // the loop keeps reading until then.
                if (memchr(buf, 0, static_cast<size_t>(n))) {
                    (void)!write(fd, FloorReply.data(), FloorReply.size());
                    break;
                }
            }
            close(fd);
        }).detach();
    }
}

// ---- client side -------------------------------------------------------------

int Connect(int port) {
    // Returns a socket connected to loopback `port`, or -1 if connect fails.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each client thread from a loopback address of its own, as each PMS or
    // desk has: keyvaned lets 8 requests of one address wait for the encoder.
    static std::atomic<int> threads{0};
    thread_local const int host = 1 + threads++ % 64;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(host - 1));
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request on its own connection; the reply's bytes, or empty.
std::string RoundTrip(int port, const std::string& request) {
    const int fd = Connect(port);
    if (fd < 0)
        return {};
    std::string reply;
    // Reading follows only a write that sent the whole request. The reply is everything read until
    // the peer closes, so this returns only after the server closes the connection.
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[512];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return reply;
}

// Summary of one load: median and p99 in ms, timed requests per second, and counts of outcomes
// that were not timed.
struct Stats {
    double medianMs = 0, p99Ms = 0, perSecond = 0;
    int failures = 0;
    int busy = 0; // answered at once that the encoder serves another
};

// Sorts its own copy of the times and picks by index: the median is element size / 2, and p99 is
// element size * 99 / 100, capped at the last. With 250 times these are indices 125 and 247; with
// 50, p99 is index 49, the maximum. perSecond is the count over `seconds`, so a caller passing 1
// gets the plain count. An empty list leaves every figure 0 and keeps only the failures.
Stats Summarise(std::vector<double> ms, double seconds, int failures) {
    Stats s;
    s.failures = failures;
    if (ms.empty())
        return s;
    std::sort(ms.begin(), ms.end());
    s.medianMs = ms[ms.size() / 2];
    s.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    s.perSecond = static_cast<double>(ms.size()) / seconds;
    return s;
}

// `clients` threads doing round trips for `duration`.
Stats Load(int port, int clients, std::chrono::milliseconds duration,
           const std::string& request = ReadRequest) {
    // Each thread appends only to its own vector, so the times need no lock, and the vectors are
    // merged after the joins. The rate divides by the time up to the last join, which can run past
    // `duration` by up to one round trip.
    std::vector<std::vector<double>> perClient(static_cast<size_t>(clients));
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    const auto end = start + duration;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                const std::string reply = RoundTrip(port, request);
                const auto t1 = Clock::now();
                // A reply counts only if it is non-empty and ends in a zero byte; failed requests
                // are counted but never timed.
                if (reply.empty() || reply.back() != '\0')
                    ++failures;
                else
                    perClient[static_cast<size_t>(c)].push_back(
                        std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
        });
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : perClient)
        all.insert(all.end(), v.begin(), v.end());
    return Summarise(std::move(all), seconds, failures);
}

// What one round trip came to; only Done ones are timed.
enum class Outcome { Done, Busy, Failed };

// `clients` threads for `duration`, each doing round trips with the worker
// that `makeWorker` gives it, so that a worker can keep its own connection.
// The workers are made before the clock starts, one after the other, so
// that a connection a worker opens first is not timed.
Stats LoadWith(int clients, std::chrono::milliseconds duration,
               const std::function<std::function<Outcome()>(int)>& makeWorker) {
    // Unlike Load, success is whatever the worker returns: Busy and Failed are tallied apart, and
    // neither is timed.
    std::vector<std::vector<double>> perClient(static_cast<size_t>(clients));
    std::atomic<int> failures{0}, busy{0};
    std::vector<std::function<Outcome()>> workers;
    for (int c = 0; c < clients; ++c)
        workers.push_back(makeWorker(c));
    const auto start = Clock::now();
    const auto end = start + duration;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            // Each thread refers to its own worker by reference, and `workers` is not resized
            // after this point, so the reference stays valid until the joins.
            const std::function<Outcome()>& work = workers[static_cast<size_t>(c)];
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                const Outcome outcome = work();
                const auto t1 = Clock::now();
                if (outcome == Outcome::Done)
                    perClient[static_cast<size_t>(c)].push_back(
                        std::chrono::duration<double, std::milli>(t1 - t0).count());
                else
                    ++(outcome == Outcome::Busy ? busy : failures);
            }
        });
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : perClient)
        all.insert(all.end(), v.begin(), v.end());
    Stats s = Summarise(std::move(all), seconds, failures);
    // Summarise has no busy count, so it is set here.
    s.busy = busy;
    return s;
}

// ---- processes ---------------------------------------------------------------

struct Process {
    // -1 when no child runs; Stop acts only when pid is positive, so a second call does nothing.
    pid_t pid = -1;
    double startupMs = 0;
    // The destructor stops the child, so a Process leaving scope ends its server, as each pass of
    // main's start-up loop does before the next.
    ~Process() { Stop(); }
    void Stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            // waitpid blocks until the child has exited and is reaped, before Stop returns.
            waitpid(pid, &status, 0);
            pid = -1;
        }
    }
};

// Polls by connecting every 200 µs and closes the first connection that succeeds; after 20 s with
// no success, the whole benchmark exits with status 1. It sets startupMs to the wait alone, which
// Spawn then overwrites with the time measured from before the fork.
void WaitUntilAccepting(Process& p, int port) {
    const auto t0 = Clock::now();
    for (;;) {
        const int fd = Connect(port);
        if (fd >= 0) {
            close(fd);
            break;
        }
        if (Clock::now() - t0 > 20s) {
            std::fprintf(stderr, "server on port %d never accepted\n", port);
            std::exit(1);
        }
        std::this_thread::sleep_for(200us);
    }
    p.startupMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Forks and execs argv[0], which must be a path because execv does not search PATH. The child's
// stdout goes to /dev/null while stderr is kept, and a failed exec ends the child with 127. The
// parent then waits until `port` accepts, so startupMs runs from the fork to the first accepted
// connection.
void Spawn(Process& p, const std::vector<std::string>& argv, int port) {
    const auto t0 = Clock::now();
    p.pid = fork();
    if (p.pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    WaitUntilAccepting(p, port);
    p.startupMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Reads the VmRSS line of /proc/<pid>/status, whose value is in kB; atol skips the spaces after
// the six-character label and stops at the unit. Returns 0 if the file or the line is missing.
long RssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// Overwrites the home's Option.ini with the XML port and both record switches, `records` printing
// as 1 or 0. Callers needing more sections append them after this call, and calling it again
// discards what they appended.
void Settings(const std::string& home, int port, bool records) {
    std::ofstream ini(home + "/Option.ini");
    ini << "[SysOption]\nDoorlockPortNo=" << port << "\n[DoorlockOption]\n"
        << "UseNativeDoorlockDb=" << records << "\nSaveDoorlockRecord=" << records << "\n";
}

// Opens the database read-only and returns the T_IssueCardRecord row count, or -1 if it cannot be
// opened or the query fails. sqlite3_close runs even after a failed open, because sqlite3_open_v2
// can still hand back a handle that needs closing.
long CountRecords(const std::string& db) {
    sqlite3* h = nullptr;
    long n = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "select count(*) from T_IssueCardRecord", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return n;
}

// Column widths 44, 12, 12, 8 and 22 match the header lines that main and the extra tables print.
void Row(const char* what, const char* floor, const char* ours, const char* ratio,
         const char* target) {
    std::printf("| %-44s | %12s | %12s | %8s | %-22s |\n", what, floor, ours, ratio, target);
}

std::string F(double v, const char* unit = "") {
    char b[64];
    std::snprintf(b, sizeof b, v >= 100 ? "%.0f%s" : "%.3g%s", v, unit);
    return b;
}

// Two decimals; a ratio whose divisor was 0 prints as inf or nan.
std::string R(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}

// ReadCard through the maker's libraries under Wine (our simulator built as
// them) beside the same simulator built for Linux, both on one state file.
void BridgeRows(const std::string& bin, const std::string& home,
                std::chrono::milliseconds duration) {
    namespace fs = std::filesystem;
    // The Windows libraries are looked for in windows-encoder-sim/x86_64 under the parent of this
    // executable's directory; without PRORFL32.dll there, or without an executable 64-bit Wine
    // loader, the rows are skipped with a note.
    const std::string build = fs::path(bin).parent_path().string();
    const std::string dlls = build + "/windows-encoder-sim/x86_64/";
    const char* loader = "/usr/lib/wine/wine64";
    if (!fs::exists(dlls + "PRORFL32.dll") || access(loader, X_OK) != 0) {
        std::printf("\nNo Wine bridge rows: no 64-bit Windows set or no 64-bit Wine here.\n");
        return;
    }
    // A program directory as an installation has it, and a prefix of the
    // benchmark's own, made before the clock runs.
    const std::string program = home + "/bridge-bin/", bridgeHome = home + "/bridge-home";
    // keyvaned and encoder-host64.exe go next to the two DLLs, and existing copies are
    // overwritten, so a rebuilt binary replaces the old one.
    fs::create_directories(program);
    fs::create_directories(bridgeHome);
    for (const std::string& f : {std::string("keyvaned"), std::string("encoder-host64.exe")})
        fs::copy_file(bin + "/" + f, program + f, fs::copy_options::overwrite_existing);
    for (const char* f : {"PRORFL32.dll", "d12c.dll"})
        fs::copy_file(dlls + f, program + f, fs::copy_options::overwrite_existing);
    // The prefix lives in the build directory rather than the run's temporary home, so it outlives
    // the remove_all at the end of main; the .update-timestamp file tells whether it existed
    // before this run.
    const std::string prefix = build + "/bench-wine-prefix";
    const bool fresh = !fs::exists(prefix + "/.update-timestamp");
    const auto made = Clock::now();
    // wineboot -u makes or updates the prefix, with Wine's debug output, the mscoree and mshtml
    // components and any display turned off; its time is reported on its own, outside the load
    // figures, and a failure only warns.
    if (std::system(("WINEPREFIX='" + prefix +
                     "' WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY= " + loader +
                     " wineboot -u >/dev/null 2>&1")
                        .c_str()) != 0)
        std::fprintf(stderr, "wineboot failed; the bridged server may not start\n");
    const double prefixSeconds = std::chrono::duration<double>(Clock::now() - made).count();

    // A guest card, so that each read makes all three library calls.
    if (std::system((bin +
                     "/encoder-sim put 0A1B2C3D552101000100112233445566778899AABBCCDDEEFF001122"
                     " >/dev/null")
                        .c_str()) != 0)
        std::fprintf(stderr, "encoder-sim put failed\n");
    const int nativePort = FreePort(), bridgePort = FreePort();
    // Both daemons have records off; the bridged home gets its WinePrefix line after Settings has
    // written its file.
    Settings(home, nativePort, false);
    Settings(bridgeHome, bridgePort, false);
    std::ofstream(bridgeHome + "/Option.ini", std::ios::app) << "WinePrefix=" << prefix << "\n";
    Process native, bridged;
    Spawn(native, {bin + "/keyvaned", "--home", home}, nativePort);
    Spawn(bridged, {program + "keyvaned", "--home", bridgeHome}, bridgePort);
    // One client for 300 ms warms each side; those results are discarded.
    Load(nativePort, 1, 300ms);
    Load(bridgePort, 1, 300ms);
    const Stats n = Load(nativePort, 1, duration), b = Load(bridgePort, 1, duration);

    std::printf("\n| %-44s | %12s | %12s | %8s | %-22s |\n", "ReadCard of a guest card, 1 client",
                "native sim", "Wine bridge", "ratio", "target");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str(), std::string(10, '-').c_str(),
                std::string(24, '-').c_str());
    Row("median latency", F(n.medianMs, " ms").c_str(), F(b.medianMs, " ms").c_str(),
        R(b.medianMs / n.medianMs).c_str(), "");
    Row("p99 latency", F(n.p99Ms, " ms").c_str(), F(b.p99Ms, " ms").c_str(),
        R(b.p99Ms / n.p99Ms).c_str(), "");
    Row("requests/s", F(n.perSecond).c_str(), F(b.perSecond).c_str(),
        R(b.perSecond / n.perSecond).c_str(), "");
    // The bridge's cost is the difference of the medians, not a ratio, checked against a 1 ms
    // target.
    Row("added by the bridge at the median", "", F(b.medianMs - n.medianMs, " ms").c_str(), "",
        "<= 1 ms");
    std::printf("\nWine prefix %s in %.1f s; failures: native %d, bridge %d\n",
                fresh ? "made" : "checked", prefixSeconds, n.failures, b.failures);
}

// ---- the shared record store ----------------------------------------------

struct SharedIssue {
    // The two desks' timings; committed is the row count read from the shared store, and requests
    // is how many were sent to each desk.
    Stats local, shared;
    long committed = 0;
    int requests = 0;
};

// IssueCard with the records on, sent in turn to a desk on Client.db and a
// desk on a PostgreSQL database of a server started here (every commit
// synced, as in production), so that both meet the same machine.
SharedIssue MeasureSharedStoreIssue(const std::string& bin, const std::string& home, int requests) {
    keyvane::test::PostgresServer server(keyvane::test::PostgresServer::Options{true});
    const std::string store = server.CreateDatabase("bench");
    const std::string localDesk = home + "/local", sharedDesk = home + "/shared";
    std::filesystem::create_directories(localDesk);
    std::filesystem::create_directories(sharedDesk);
    const int localPort = FreePort();
    // Each desk has its own home and port; the shared desk's RecordStore line is appended after
    // Settings, since Settings rewrites the whole file.
    Settings(localDesk, localPort, true);
    Process local;
    Spawn(local, {bin + "/keyvaned", "--home", localDesk}, localPort);
    const int sharedPort = FreePort();
    Settings(sharedDesk, sharedPort, true);
    std::ofstream(sharedDesk + "/Option.ini", std::ios::app) << "RecordStore=" << store << "\n";
    Process shared;
    Spawn(shared, {bin + "/keyvaned", "--home", sharedDesk}, sharedPort);

    std::vector<double> localMs, sharedMs;
    int localFailures = 0, sharedFailures = 0;
    // Times one IssueCard round trip and stores it less 500 ms, the read-back wait; a reply
    // without ResultCode 200 counts as a failure, but its time still joins the list.
    const auto issue = [](int port, int n, std::vector<double>& ms, int& failures) {
        const auto t0 = Clock::now();
        const std::string reply = RoundTrip(port, IssueRequest(n));
        const auto t1 = Clock::now();
        if (reply.find("<ResultCode>200</ResultCode>") == std::string::npos)
            ++failures;
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() - 500.0);
    };
    // Alternating desks on every request makes both meet the same moments on the machine.
    for (int i = 0; i < requests; ++i) {
        issue(localPort, i, localMs, localFailures);
        issue(sharedPort, i, sharedMs, sharedFailures);
    }
    local.Stop();
    shared.Stop();
    SharedIssue result;
    // Seconds is 1 because only the median and p99 are printed.
    result.local = Summarise(localMs, 1, localFailures);
    result.shared = Summarise(sharedMs, 1, sharedFailures);
    // Read from the server after both desks have stopped.
    result.committed =
        std::stol(server.Rows("bench", "select count(*) from T_IssueCardRecord")[0][0]);
    result.requests = requests;
    return result;
}

// ---- the FIAS link ------------------------------------------------------------

struct LinkIssue {
    // IssueCard over the XML port and KR over the FIAS link, each timed less 500 ms.
    Stats xml, fias;
};

// One keyvaned with a FIAS link that this benchmark plays the PMS on: an
// IssueCard over XML and a KR over the link in turn, each its time above
// the 500 ms wait.
LinkIssue MeasureLinkIssue(const std::string& bin, const std::string& home, int requests) {
    const std::string desk = home + "/fias";
    std::filesystem::create_directories(desk);
    const int port = FreePort(), linkPort = FreePort();
    Settings(desk, port, false);
    std::ofstream(desk + "/Option.ini", std::ios::app)
        << "[FiasOption]\nListenPort=" << linkPort << "\nPmsAllowed=127.0.0.1\nFiasLanguage=en\n";
    Process daemon;
    // Spawn waits for the XML port to accept before the fake PMS connects to the link port and
    // handshakes.
    Spawn(daemon, {bin + "/keyvaned", "--home", desk}, port);
    keyvane::test::FakePms pms;
    pms.Connect(static_cast<std::uint16_t>(linkPort));
    pms.Handshake();

    std::vector<double> xmlMs, fiasMs;
    int xmlFailures = 0, fiasFailures = 0;
    for (int i = 0; i < requests; ++i) {
        auto t0 = Clock::now();
        const std::string reply = RoundTrip(port, IssueRequest(i));
        auto t1 = Clock::now();
        if (reply.find("<ResultCode>200</ResultCode>") == std::string::npos)
            ++xmlFailures;
        xmlMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() - 500.0);

        // The KR for request i asks for the same room as IssueRequest(i), 1000 + i % 50, and takes
        // KTD for every i where IssueRequest sets Copy True; i = 6 gives RN1006, KTD and G#B6.
        const std::string key = "KR|KC1|WS1|RN" + std::to_string(1000 + i % 50) + "|KT" +
                                (i % 3 == 0 ? "D" : "N") + "|GD301218|G#B" + std::to_string(i) +
                                "|GNBench|";
        t0 = Clock::now();
        std::string answer;
        // An exception from Ask leaves the answer empty, which fails the KA|ASOK| check below; its
        // time still joins the list.
        try {
            answer = pms.Ask(key);
        } catch (const std::exception&) {
            // no answer: counted as a failure
        }
        t1 = Clock::now();
        if (!answer.starts_with("KA|ASOK|"))
            ++fiasFailures;
        fiasMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() - 500.0);
    }
    pms.Drop();
    daemon.Stop();
    return {Summarise(xmlMs, 1, xmlFailures), Summarise(fiasMs, 1, fiasFailures)};
}

// ---- the HTTP API ---------------------------------------------------------------

// One desk with its XML port and its API, the records on (the API keeps
// its idempotency keys there): IssueCard against POST /v1/keys and
// ReadCard against GET /v1/encoders/1/card, over HTTP and then HTTPS with a
// certificate made here. Each XML request has a connection of its own, as
// the PMS's have; each API client thread keeps one libcurl handle and so
// its connection alive. The API answers 409 at once while the encoder
// serves another request: counted as busy, not timed.
void ApiRows(const std::string& bin, const std::string& home, std::chrono::milliseconds duration) {
    const std::string desk = home + "/api";
    std::filesystem::create_directories(desk);
    const std::string cert = desk + "/cert.pem", key = desk + "/key.pem";
    if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                     "-keyout '" + key + "' -out '" + cert +
                     "' -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                     ">/dev/null 2>&1")
                        .c_str()) != 0) {
        std::printf("\nNo API rows: openssl could not make a certificate.\n");
        return;
    }
    std::string token;
    // The token is the first line of keyvane-client's output, with trailing CR and LF stripped; it
    // must start with kv_.
    if (FILE* out = popen((bin + "/keyvane-client token add bench --scopes keys,read --home '" +
                           desk + "'")
                              .c_str(),
                          "r")) {
        char line[256] = {};
        if (std::fgets(line, sizeof line, out))
            token = line;
        pclose(out);
    }
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r'))
        token.pop_back();
    if (!token.starts_with("kv_")) {
        std::printf("\nNo API rows: keyvane-client made no token.\n");
        return;
    }

    std::printf("\n| %-44s | %12s | %12s | %8s | %-22s |\n", "XML | API, clients (XML: a connection each)",
                "XML", "API", "ratio", "target");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str(), std::string(10, '-').c_str(),
                std::string(24, '-').c_str());
    // Collects the untimed failure and busy tallies of every pairing, printed after the table.
    std::string counts;
    // Numbers IssueCards across XML and API workers and both passes: 3 * serial + 1 gives 1, 4, 7
    // and so on, so n % 3 is never 0 and every XML IssueCard has Copy False.
    std::atomic<int> serial{0};
    for (const bool tls : {false, true}) {
        const int port = FreePort(), apiPort = FreePort();
        // Settings rewrites Option.ini on each pass, which drops the previous pass's HttpOption;
        // the certificate lines are added only on the TLS pass.
        Settings(desk, port, true);
        std::ofstream(desk + "/Option.ini", std::ios::app)
            << "[HttpOption]\nListen=127.0.0.1:" << apiPort << "\n"
            << (tls ? "CertificateFile=" + cert + "\nKeyFile=" + key + "\n" : "");
        Process daemon;
        Spawn(daemon, {bin + "/keyvaned", "--home", desk}, port);
        // Spawn waits only for the XML port, so the API port is waited for separately.
        WaitUntilAccepting(daemon, apiPort);
        keyvane::ApiClient::Settings api;
        api.Url = (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(apiPort);
        api.Token = token;
        api.CaCertFile = tls ? cert : "";
        api.Timeout = 30s;

        // xml(issue) yields a worker maker for LoadWith; each call of the worker is one RoundTrip
        // on a fresh connection, Done only on ResultCode 200.
        const auto xml = [&](bool issue) {
            return [&, issue](int) {
                return std::function<Outcome()>([&, issue] {
                    const std::string reply =
                        RoundTrip(port, issue ? IssueRequest(3 * serial++ + 1) : ReadRequest);
                    return reply.find("<ResultCode>200</ResultCode>") != std::string::npos
                               ? Outcome::Done
                               : Outcome::Failed;
                });
            };
        };
        // http(issue) gives each client thread its own ApiClient, held by the worker through a
        // shared_ptr so it outlives the maker. A first GET of the OpenAPI document opens the
        // connection, and for HTTPS makes the handshake, before LoadWith starts the clock.
        const auto http = [&](bool issue) {
            return [&, issue](int) {
                auto client = std::make_shared<keyvane::ApiClient>(api);
                try {
                    client->Get("/v1/openapi.json"); // the connection, and TLS's handshake
                } catch (const keyvane::ApiClientError&) {
                    // counted in the load
                }
                return std::function<Outcome()>([&, issue, client] {
                    try {
                        keyvane::ApiAnswer a;
                        if (issue) {
                            // The API body uses register id A<n> and room 1000 + n % 50, so it
                            // never repeats an XML B<n> register id; each POST carries a fresh
                            // Idempotency-Key.
                            const int n = 3 * serial++ + 1;
                            const std::string body =
                                R"({"encoder": 1, "room": {"building": "00", "floor": "02", "room": ")" +
                                std::to_string(1000 + n % 50) +
                                R"("}, "checkIn": "2024-05-01T14:00:00", "checkOut": "2030-05-03T12:00:00", "guest": "Bench", "registerId": "A)" +
                                std::to_string(n) + R"("})";
                            a = client->Post(
                                "/v1/keys", body,
                                {"Idempotency-Key: " + keyvane::ApiClient::NewIdempotencyKey()});
                        } else {
                            a = client->Get("/v1/encoders/1/card");
                        }
                        // A 409 is Busy; any other status that is not OK, or a client error, is
                        // Failed; only OK answers are timed.
                        return a.Ok() ? Outcome::Done
                                      : a.Status == 409 ? Outcome::Busy : Outcome::Failed;
                    } catch (const keyvane::ApiClientError&) {
                        return Outcome::Failed;
                    }
                });
            };
        };
        // A guest card on the encoder for the reads, and both sides warm.
        LoadWith(1, 300ms, xml(true));
        // The IssueCards come first, so the encoder holds a guest card before the reads; each
        // warm-up result is discarded.
        LoadWith(1, 300ms, http(true));
        LoadWith(1, 300ms, xml(false));
        LoadWith(1, 300ms, http(false));
        // For each request kind, 1 and then 16 clients, XML and then API, each for the run's
        // duration; ratios are API over XML.
        for (const bool issue : {true, false})
            for (const int clients : {1, 16}) {
                const Stats x = LoadWith(clients, duration, xml(issue));
                const Stats a = LoadWith(clients, duration, http(issue));
                const std::string what =
                    std::string(issue ? "IssueCard | POST keys" : "ReadCard | GET card") +
                    (tls ? ", https, " : ", http, ") + std::to_string(clients);
                Row((what + ": median").c_str(), F(x.medianMs, " ms").c_str(),
                    F(a.medianMs, " ms").c_str(), R(a.medianMs / x.medianMs).c_str(), "");
                Row((what + ": p99").c_str(), F(x.p99Ms, " ms").c_str(), F(a.p99Ms, " ms").c_str(),
                    R(a.p99Ms / x.p99Ms).c_str(), "");
                Row((what + ": answered/s").c_str(), F(x.perSecond).c_str(),
                    F(a.perSecond).c_str(), R(a.perSecond / x.perSecond).c_str(), "");
                counts += "  " + what + ": XML failed " + std::to_string(x.failures) +
                          "; API busy (409) " + std::to_string(a.busy) + ", failed " +
                          std::to_string(a.failures) + "\n";
            }
        // The daemon stops before the next pass rewrites Option.ini and starts another on new
        // ports.
        daemon.Stop();
    }
    std::printf("\nNot timed above:\n%s", counts.c_str());
}

} // namespace

// Run as `keyvane-bench --floor-server <port>`, the binary becomes the floor server and never
// returns; otherwise the first argument is the load duration in seconds, 5 by default.
int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--floor-server")
        RunFloorServer(std::atoi(argv[2]));

    // A server that closes mid-write then fails the write rather than killing the benchmark.
    signal(SIGPIPE, SIG_IGN);
    // The open-file soft limit is raised to the hard limit, because the idle test below holds up
    // to 2000 sockets at once.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const auto duration = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    // keyvaned, encoder-sim and this program, run as the floor, are all looked for beside this
    // executable.
    const std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    const std::string home =
        std::filesystem::temp_directory_path() / ("keyvane-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    // Environment set here is inherited by every process spawned later, so all share one encoder
    // state file under the home; an ENCODER_SIM_LATENCY_MS from the caller is removed.
    setenv("ENCODER_SIM_STATE", (home + "/encoder.state").c_str(), 1);
    unsetenv("ENCODER_SIM_LATENCY_MS");
    // If encoder-sim is missing or fails, the benchmark stops before starting any server.
    if (std::system((bin + "/encoder-sim blank >/dev/null").c_str()) != 0) {
        std::fprintf(stderr, "encoder-sim not found beside the benchmark\n");
        return 1;
    }

    const int floorPort = FreePort();
    Process floor;
    // The floor is this same binary, spawned with --floor-server.
    Spawn(floor, {bin + "/keyvane-bench", "--floor-server", std::to_string(floorPort)}, floorPort);
    const int ourPort = FreePort();
    Settings(home, ourPort, false);
    Process ours;
    Spawn(ours, {bin + "/keyvaned", "--home", home}, ourPort);

    // Warm both up.
    Load(floorPort, 2, 300ms);
    Load(ourPort, 2, 300ms);

    // Floor and keyvaned are loaded one after the other at each client count, never at once.
    const Stats f1 = Load(floorPort, 1, duration), o1 = Load(ourPort, 1, duration);
    const Stats f16 = Load(floorPort, 16, duration), o16 = Load(ourPort, 16, duration);

    // Held connections: idle clients that connect and say nothing.
    const long rssBefore = RssKiB(ours.pid);
    const Stats quiet = Load(ourPort, 1, duration);
    std::vector<int> idle;
    // Failed connects are left out, so perIdleKiB divides by the connections actually held: 1800
    // held and 90,000 KiB more RSS give 50 KiB each.
    for (int i = 0; i < 2000; ++i) {
        const int fd = Connect(ourPort);
        if (fd >= 0)
            idle.push_back(fd);
        // Paced like clients arriving, not a flood: a handshake dropped from
        // a full listen backlog is retried only after a second or more.
        std::this_thread::sleep_for(300us);
    }
    std::this_thread::sleep_for(1s); // let every connection thread start
    const long rssHeld = RssKiB(ours.pid);
    const Stats busy = Load(ourPort, 1, duration);
    for (int fd : idle)
        close(fd);
    // With no connection held the figure is 0, which avoids dividing by zero.
    const double perIdleKiB =
        idle.empty() ? 0
                     : static_cast<double>(rssHeld - rssBefore) / static_cast<double>(idle.size());
    ours.Stop();

    // Issue cost: the records on, every record committed.
    const int issuePort = FreePort();
    // The issuing daemon reuses the same home with records on, so Client.db may already hold rows;
    // those are subtracted, and a -1 from a database that cannot be opened is taken as 0.
    Settings(home, issuePort, true);
    Process issuing;
    Spawn(issuing, {bin + "/keyvaned", "--home", home}, issuePort);
    std::vector<double> issueMs;
    int issueFailures = 0;
    const long recordsBefore = std::max(0L, CountRecords(home + "/Client.db"));
    // At least 8 issues, otherwise two per second of run time: a 5 s run gives 10.
    const int issues = std::max(8, static_cast<int>(seconds * 2));
    for (int i = 0; i < issues; ++i) {
        const auto t0 = Clock::now();
        const std::string reply = RoundTrip(issuePort, IssueRequest(i));
        const auto t1 = Clock::now();
        if (reply.find("<ResultCode>200</ResultCode>") == std::string::npos)
            ++issueFailures;
        // 500 ms is subtracted, as in the other issue timings, so the figure is the time above the
        // read-back wait; a failed request's time is still listed.
        issueMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() - 500.0);
    }
    issuing.Stop();
    const long recordsAdded = CountRecords(home + "/Client.db") - recordsBefore;
    const Stats issue = Summarise(issueMs, 1, issueFailures);
    // The shared-store and FIAS measures each send at least 20 issues.
    const SharedIssue shared = MeasureSharedStoreIssue(bin, home, std::max(20, issues));
    const LinkIssue linked = MeasureLinkIssue(bin, home, std::max(20, issues));

    // Start-up of each, measured again side by side.
    std::vector<double> floorStart, ourStart;
    // Each pass starts a floor and a keyvaned on fresh ports; both Process objects stop their
    // children when the pass ends, so no two pairs run at once.
    for (int i = 0; i < 5; ++i) {
        const int p1 = FreePort();
        Process a;
        Spawn(a, {bin + "/keyvane-bench", "--floor-server", std::to_string(p1)}, p1);
        floorStart.push_back(a.startupMs);
        const int p2 = FreePort();
        Settings(home, p2, false);
        Process b;
        Spawn(b, {bin + "/keyvaned", "--home", home}, p2);
        ourStart.push_back(b.startupMs);
    }
    // Index 2 of the five sorted times is the median.
    std::sort(floorStart.begin(), floorStart.end());
    std::sort(ourStart.begin(), ourStart.end());
    // The floor started for the read loads stays up until here.
    floor.Stop();

    // Header widths match Row's, and each dash run is two wider for the spaces around its cell.
    std::printf("| %-44s | %12s | %12s | %8s | %-22s |\n", "measure", "floor", "keyvaned", "ratio",
                "target");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str(), std::string(10, '-').c_str(),
                std::string(24, '-').c_str());
    Row("ReadCard, 1 client: median latency", F(f1.medianMs, " ms").c_str(),
        F(o1.medianMs, " ms").c_str(), R(o1.medianMs / f1.medianMs).c_str(), "<= 1.5");
    Row("ReadCard, 1 client: p99 latency", F(f1.p99Ms, " ms").c_str(), F(o1.p99Ms, " ms").c_str(),
        R(o1.p99Ms / f1.p99Ms).c_str(), "");
    Row("ReadCard, 1 client: requests/s", F(f1.perSecond).c_str(), F(o1.perSecond).c_str(),
        R(o1.perSecond / f1.perSecond).c_str(), "");
    Row("ReadCard, 16 clients: median latency", F(f16.medianMs, " ms").c_str(),
        F(o16.medianMs, " ms").c_str(), R(o16.medianMs / f16.medianMs).c_str(), "");
    Row("ReadCard, 16 clients: p99 latency", F(f16.p99Ms, " ms").c_str(),
        F(o16.p99Ms, " ms").c_str(), R(o16.p99Ms / f16.p99Ms).c_str(), "");
    Row("ReadCard, 16 clients: requests/s", F(f16.perSecond).c_str(), F(o16.perSecond).c_str(),
        R(o16.perSecond / f16.perSecond).c_str(), ">= 1.0");
    Row("IssueCard above the 500 ms wait: median", "", F(issue.medianMs, " ms").c_str(), "",
        "< 5 ms");
    Row("IssueCard above the 500 ms wait: p99", "", F(issue.p99Ms, " ms").c_str(), "", "");
    Row("IssueCard: records committed / requests", "",
        (std::to_string(recordsAdded) + "/" + std::to_string(issues)).c_str(), "", "all");
    Row("IssueCard: Client.db | shared store, median", F(shared.local.medianMs, " ms").c_str(),
        F(shared.shared.medianMs, " ms").c_str(),
        R(shared.shared.medianMs / shared.local.medianMs).c_str(), "shared <= 5 ms");
    Row("IssueCard: Client.db | shared store, p99", F(shared.local.p99Ms, " ms").c_str(),
        F(shared.shared.p99Ms, " ms").c_str(), R(shared.shared.p99Ms / shared.local.p99Ms).c_str(),
        "");
    Row("IssueCard, shared store: records committed", "",
        (std::to_string(shared.committed) + "/" + std::to_string(shared.requests)).c_str(), "",
        "all");
    Row("IssueCard over XML | KR over FIAS, median", F(linked.xml.medianMs, " ms").c_str(),
        F(linked.fias.medianMs, " ms").c_str(),
        R(linked.fias.medianMs / linked.xml.medianMs).c_str(), "");
    Row("IssueCard over XML | KR over FIAS, p99", F(linked.xml.p99Ms, " ms").c_str(),
        F(linked.fias.p99Ms, " ms").c_str(), R(linked.fias.p99Ms / linked.xml.p99Ms).c_str(), "");
    Row("KR over FIAS: added at the median", "",
        F(linked.fias.medianMs - linked.xml.medianMs, " ms").c_str(), "", "<= 1 ms");
    Row("2000 idle connections: RSS per connection", "", F(perIdleKiB, " KiB").c_str(), "",
        "<= 64 KiB");
    Row("ReadCard p99: none held | 2000 idle held", F(quiet.p99Ms, " ms").c_str(),
        F(busy.p99Ms, " ms").c_str(), R(busy.p99Ms / quiet.p99Ms).c_str(), "<= 2");
    Row("Start-up to accepting: median of 5", F(floorStart[2], " ms").c_str(),
        F(ourStart[2], " ms").c_str(), R(ourStart[2] / floorStart[2]).c_str(), "");
    // Failures are printed below the table: the floor's two loads, keyvaned's four ReadCard loads,
    // and the single issue run.
    std::printf(
        "\nfailures: floor %d/%d, keyvaned %d/%d/%d/%d, issue %d; idle connections held: %zu\n",
        f1.failures, f16.failures, o1.failures, o16.failures, quiet.failures, busy.failures,
        issue.failures, idle.size());
    std::printf("issues in turn: failures Client.db %d, shared store %d\n", shared.local.failures,
                shared.shared.failures);
    std::printf("XML and FIAS in turn: failures IssueCard %d, KR %d\n", linked.xml.failures,
                linked.fias.failures);
    // The API and Wine bridge tables come last, each able to skip itself, and both use the home
    // before it is removed.
    ApiRows(bin, home, duration);
    BridgeRows(bin, home, duration);
    std::filesystem::remove_all(home);
    return 0;
}
