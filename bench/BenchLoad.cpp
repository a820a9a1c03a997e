/*
 * Runs the benchmark's loads and reduces their times to statistics. Drive makes one Worker per
 * client before its clock starts, then runs one thread per client until a shared deadline. Each
 * thread times its Done round trips into a vector of its own, so the threads share only the busy
 * and failure counters. Summarise sorts the merged times for the median, p99 and rate. The request
 * builders and XmlRoundTrip give the XML port's zero-terminated requests, each over a fresh
 * connection.
 */
#include "BenchLoad.h"

#include "support/LoopbackClient.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace keyvane::bench {

using Clock = std::chrono::steady_clock;

// 5 s gives 10 requests; 3 s would give 6, which is raised to 8.
int BenchRun::InTurn() const {
    return std::max(8, static_cast<int>(Seconds * 2));
}

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Stats Summarise(std::vector<double> ms, double seconds, int failures) {
    Stats s;
    s.Failures = failures;
    if (ms.empty())
        return s;
    std::sort(ms.begin(), ms.end());
    // For an even count this is the upper middle: 4 times give ms[2].
    s.MedianMs = ms[ms.size() / 2];
    // 1000 times give index 990; 10 give 9, the slowest, and so does 50, since 49 is both the cap
    // and the product.
    s.P99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    // Only Done round trips count, over the whole elapsed time, failed and busy ones included.
    s.PerSecond = static_cast<double>(ms.size()) / seconds;
    return s;
}

Stats Drive(int clients, std::chrono::milliseconds duration,
            const std::function<Worker(int client)>& makeWorker) {
    std::vector<std::vector<double>> perClient(static_cast<std::size_t>(clients));
    std::atomic<int> failures{0}, busy{0};
    std::vector<Worker> workers;
    for (int c = 0; c < clients; ++c)
        workers.push_back(makeWorker(c));
    const auto start = Clock::now();
    // The deadline is checked only before each round trip, so a trip begun just before it ends
    // later; seconds is measured after the joins and includes that overrun.
    const auto end = start + duration;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            const Worker& work = workers[static_cast<std::size_t>(c)];
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                const Outcome outcome = work();
                const double ms = MsSince(t0);
                if (outcome == Outcome::Done)
                    perClient[static_cast<std::size_t>(c)].push_back(ms);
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
    s.Busy = busy;
    return s;
}

std::string ReadRequest() {
    // The zero byte is appended separately because a literal's terminator is not part of a
    // std::string.
    return std::string("<DoorRequest type=\"ReadCard\"/>") + '\0';
}

std::string IssueRequest(int n) {
    return "<DoorRequest type=\"IssueCard\"><RequestID/><RegisterId>B" + std::to_string(n) +
           "</RegisterId><Building>00</Building><Floor>02</Floor><Room>" +
           std::to_string(1000 + n % 50) +
           "</Room><Guest>Bench</Guest><InDate>2024-05-01</InDate><InTime>14:00:00</InTime>"
           "<OutDate>2030-05-03</OutDate><OutTime>12:00:00</OutTime><Copy>" +
           (n % 3 == 0 ? "True" : "False") + "</Copy></DoorRequest>" + '\0';
}

std::string XmlRoundTrip(std::uint16_t port, const std::string& request) {
    // Each client thread from a loopback address of its own, as each PMS or
    // desk has: keyvaned lets 8 requests of one address wait for the encoder,
    // and bounds the log lines of one client.
    static std::atomic<int> threads{0};
    thread_local const std::string from = "127.0.0." + std::to_string(2 + threads++ % 200);
    try {
        return test::Exchange(port, request, std::chrono::seconds(30), from).Received;
    } catch (const std::runtime_error&) {
        // Caught as runtime_error, which gives an empty reply that callers count as a failure.
        return {}; // refused: a failure of the load
    }
}

Stats XmlLoad(std::uint16_t port, int clients, std::chrono::milliseconds duration,
              const std::string& request) {
    return Drive(clients, duration, [&](int) {
        return Worker([&] {
            const std::string reply = XmlRoundTrip(port, request);
            // Only the closing zero byte is checked here, not the result code.
            return !reply.empty() && reply.back() == '\0' ? Outcome::Done : Outcome::Failed;
        });
    });
}

double IssueAboveWait(std::uint16_t port, int n, int& failures) {
    const auto t0 = Clock::now();
    const std::string reply = XmlRoundTrip(port, IssueRequest(n));
    // The fixed 500 ms is subtracted, so a reply faster than the wait gives a negative figure.
    const double ms = MsSince(t0) - 500.0;
    if (reply.find("<ResultCode>200</ResultCode>") == std::string::npos)
        ++failures;
    return ms;
}

} // namespace keyvane::bench
