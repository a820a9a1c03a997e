#pragma once

#include "common/DateTime.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace keyvane {

// What the API has done, for the metrics and the status page: requests by
// kind and outcome, the encoder calls' durations, the cards issued (today
// by the hour), and the last operations.
class HttpMonitor {
  public:
    static constexpr std::size_t KeptOperations = 50;
    // The histogram's upper bounds, in seconds.
    static constexpr std::array<double, 9> Buckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

    struct Operation {
        TDateTime At = 0;
        std::string Client, Kind, Subject;
        int Status = 0;
    };

    void Request(const std::string& kind, int status);
    void EncoderCall(std::chrono::steady_clock::duration took);
    // An operation on a card or a room, `now` local.
    void Record(TDateTime now, const std::string& client, const std::string& kind,
                const std::string& subject, int status);
    void CardIssued(TDateTime now);

    std::vector<Operation> LastOperations() const; // newest first
    // Today's cards by the hour, as of `now`.
    std::array<int, 24> CardsToday(TDateTime now) const;

    // The Prometheus text of the API's own figures; `more` (whole lines) is
    // put after them.
    std::string MetricsText(const std::string& more) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, std::uint64_t> requests_;
    std::array<std::uint64_t, Buckets.size()> buckets_{};
    std::uint64_t calls_ = 0;
    double seconds_ = 0;
    std::uint64_t issued_ = 0;
    std::deque<Operation> operations_;
    int day_ = 0; // of cardsToday_, as days since 1899-12-30
    std::array<int, 24> cardsToday_{};
};

} // namespace keyvane
