#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The benchmark's clients: requests in turn or from many threads at once,
// and what their times come to.
namespace keyvane::bench {

// How long each load of a run lasts, as `keyvane-bench SECONDS` asks.
struct BenchRun {
    double Seconds = 5;
    std::chrono::milliseconds Duration{5000};
    // Requests sent in turn, one at a time: at least 8, two a second.
    int InTurn() const;
};

struct Stats {
    double MedianMs = 0, P99Ms = 0, PerSecond = 0;
    int Failures = 0;
    int Busy = 0; // answered at once that the encoder serves another
};

// The times of requests (ms), over `seconds`.
Stats Summarise(std::vector<double> ms, double seconds, int failures);

// What one round trip came to; only Done ones are timed.
enum class Outcome { Done, Busy, Failed };
using Worker = std::function<Outcome()>;

// `clients` threads for `duration`, each doing round trips with the worker
// that `makeWorker` gives it, so that a worker can keep its own
// connection. The workers are made before the clock starts, one after the
// other, so that what a worker opens first is not timed.
Stats Drive(int clients, std::chrono::milliseconds duration,
            const std::function<Worker(int client)>& makeWorker);

// The door-lock port's requests, as the PMS sends them (a zero byte ends
// each): a ReadCard, and the n-th IssueCard (rooms 1000 to 1049 in turn,
// every third a copy).
std::string ReadRequest();
std::string IssueRequest(int n);

// One request on a connection of its own to 127.0.0.1:`port`: the reply's
// bytes to the server's close, "" when none.
std::string XmlRoundTrip(std::uint16_t port, const std::string& request);
// `clients` threads sending `request` for `duration`; a reply that does not
// end in its zero byte is a failure.
Stats XmlLoad(std::uint16_t port, int clients, std::chrono::milliseconds duration,
              const std::string& request = ReadRequest());
// The n-th IssueCard to `port`: the time above the issue's 500 ms read-back
// wait (ms); a reply without result code 200 counts in `failures`.
double IssueAboveWait(std::uint16_t port, int n, int& failures);

// Milliseconds since `start`.
double MsSince(std::chrono::steady_clock::time_point start);

} // namespace keyvane::bench
