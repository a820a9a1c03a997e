/*
 * Keeps, behind one mutex, a newest-first list of operations capped at KeptOperations and this
 * day's count of issued cards by hour.
 */
#include "http/HttpMonitor.h"

#include <cmath>

namespace keyvane {

void HttpMonitor::Record(TDateTime now, const std::string& client, const std::string& kind,
                         const std::string& subject, int status) {
    std::lock_guard lock(mutex_);
    operations_.push_front({now, client, kind, subject, status});
    // Once over the cap, the oldest operation is dropped.
    if (operations_.size() > KeptOperations)
        operations_.pop_back();
}

void HttpMonitor::CardIssued(TDateTime now) {
    std::lock_guard lock(mutex_);
    // A TDateTime's whole part is its day, so a new day clears the counts.
    const int day = static_cast<int>(std::floor(now));
    if (day != day_) {
        day_ = day;
        cardsToday_.fill(0);
    }
    ++cardsToday_[static_cast<std::size_t>(DecodeDateTime(now).Hour)];
}

std::vector<HttpMonitor::Operation> HttpMonitor::LastOperations() const {
    std::lock_guard lock(mutex_);
    return {operations_.begin(), operations_.end()};
}

std::array<int, 24> HttpMonitor::CardsToday(TDateTime now) const {
    std::lock_guard lock(mutex_);
    // Counts from an earlier day read as all zeros.
    if (static_cast<int>(std::floor(now)) != day_)
        return {};
    return cardsToday_;
}

} // namespace keyvane
