#include "http/HttpMonitor.h"

#include <cmath>
#include <cstdio>

namespace keyvane {
namespace {

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

} // namespace

void HttpMonitor::Request(const std::string& kind, int status) {
    std::lock_guard lock(mutex_);
    ++requests_[{kind, status}];
}

void HttpMonitor::EncoderCall(std::chrono::steady_clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < Buckets.size(); ++i)
        if (seconds <= Buckets[i])
            ++buckets_[i];
    ++calls_;
    seconds_ += seconds;
}

void HttpMonitor::Record(TDateTime now, const std::string& client, const std::string& kind,
                         const std::string& subject, int status) {
    std::lock_guard lock(mutex_);
    operations_.push_front({now, client, kind, subject, status});
    if (operations_.size() > KeptOperations)
        operations_.pop_back();
}

void HttpMonitor::CardIssued(TDateTime now) {
    std::lock_guard lock(mutex_);
    ++issued_;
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
    if (static_cast<int>(std::floor(now)) != day_)
        return {};
    return cardsToday_;
}

std::string HttpMonitor::MetricsText(const std::string& more) const {
    std::lock_guard lock(mutex_);
    std::string text =
        "# HELP keyvane_requests_total Requests answered, by interface, kind and outcome.\n"
        "# TYPE keyvane_requests_total counter\n";
    for (const auto& [key, count] : requests_)
        text += "keyvane_requests_total{interface=\"http\",kind=\"" + key.first + "\",outcome=\"" +
                std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
    text += "# HELP keyvane_encoder_call_seconds How long the API's card operations took.\n"
            "# TYPE keyvane_encoder_call_seconds histogram\n";
    for (std::size_t i = 0; i < Buckets.size(); ++i)
        text += "keyvane_encoder_call_seconds_bucket{le=\"" + Number(Buckets[i]) + "\"} " +
                std::to_string(buckets_[i]) + "\n";
    text += "keyvane_encoder_call_seconds_bucket{le=\"+Inf\"} " + std::to_string(calls_) + "\n";
    text += "keyvane_encoder_call_seconds_sum " + Number(seconds_) + "\n";
    text += "keyvane_encoder_call_seconds_count " + std::to_string(calls_) + "\n";
    text += "# HELP keyvane_cards_issued_total Cards written, by interface.\n"
            "# TYPE keyvane_cards_issued_total counter\n"
            "keyvane_cards_issued_total{interface=\"http\"} " +
            std::to_string(issued_) + "\n";
    return text + more;
}

} // namespace keyvane
