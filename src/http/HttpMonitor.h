#pragma once

#include "common/DateTime.h"

#include <array>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace keyvane {

// What the API has done, for the status page: the cards it issued today by
// the hour, and its last operations. The counters of the metrics are the
// desk's (DeskMetrics), kept once for every interface.
class HttpMonitor {
  public:
    static constexpr std::size_t KeptOperations = 50;

    struct Operation {
        TDateTime At = 0;
        std::string Client, Kind, Subject;
        int Status = 0;
    };

    // An operation on a card or a room, `now` local.
    void Record(TDateTime now, const std::string& client, const std::string& kind,
                const std::string& subject, int status);
    void CardIssued(TDateTime now);

    std::vector<Operation> LastOperations() const; // newest first
    // Today's cards by the hour, as of `now`.
    std::array<int, 24> CardsToday(TDateTime now) const;

  private:
    mutable std::mutex mutex_;
    std::deque<Operation> operations_;
    int day_ = 0; // of cardsToday_, as days since 1899-12-30
    std::array<int, 24> cardsToday_{};
};

} // namespace keyvane
