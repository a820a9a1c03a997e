/*
 * Keeps the desk's request counters, encoder-call histograms and issued-card counters under one
 * mutex, and renders them as Prometheus text. Every label goes through Label both when it is
 * counted and when it is asked for, so a query with an odd value finds the same "other" entry that
 * counting used. Requests are keyed by the way, kind and outcome together. Encoder calls sit in a
 * fixed array indexed by the enum's value, and issued cards are kept by way. The maps are ordered,
 * so the output lines come out sorted by their labels.
 */
#include "common/DeskMetrics.h"

#include <cstdio>

namespace keyvane {
namespace {

// The order in which the histogram families are written; the enum's values 0 to 2 also index the
// three-entry calls_ array.
constexpr EncoderCallKind Calls[] = {EncoderCallKind::Issue, EncoderCallKind::Read,
                                     EncoderCallKind::Erase};

const char* CallName(EncoderCallKind call) {
    switch (call) {
    case EncoderCallKind::Issue:
        return "issue";
    case EncoderCallKind::Read:
        return "read";
    case EncoderCallKind::Erase:
        return "erase";
    }
    // Reached only for a value outside the three enumerators.
    return "other";
}

std::string Number(double value) {
    char text[32];
    // "%.9g" writes a bucket bound without trailing zeros: 0.05 stays "0.05", and 1 is written as
    // "1".
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::size_t Index(EncoderCallKind call) {
    return static_cast<std::size_t>(call);
}

} // namespace

std::string DeskMetrics::Label(std::string_view value) {
    // "fias" is kept, while an empty value, one of 25 characters, or "a b" each become "other".
    if (value.empty() || value.size() > MaxLabel)
        return "other";
    for (const char c : value)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.'))
            return "other";
    return std::string(value);
}

void DeskMetrics::AddWay(std::string_view way) {
    const std::string name = Label(way);
    std::lock_guard lock(mutex_);
    // try_emplace leaves any count already there, so adding a way after its cards were counted
    // does not reset it.
    issued_.try_emplace(name, 0);
}

void DeskMetrics::Request(std::string_view way, std::string_view kind, std::string_view outcome) {
    // The labels are made before the lock is taken, which keeps the time under the mutex short.
    auto key = std::make_tuple(Label(way), Label(kind), Label(outcome));
    std::lock_guard lock(mutex_);
    ++requests_[std::move(key)];
}

void DeskMetrics::EncoderCall(EncoderCallKind call, std::chrono::steady_clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    std::lock_guard lock(mutex_);
    Histogram& h = calls_[Index(call)];
    // The buckets are cumulative: a 0.3 s call counts in every bucket from 0.5 up to 30, six in
    // all. A call over 30 s counts only in Calls, which is written as the +Inf bucket.
    for (std::size_t i = 0; i < Buckets.size(); ++i)
        if (seconds <= Buckets[i])
            ++h.Counts[i];
    ++h.Calls;
    h.Seconds += seconds;
}

void DeskMetrics::CardIssued(std::string_view way) {
    const std::string name = Label(way);
    std::lock_guard lock(mutex_);
    ++issued_[name];
}

std::uint64_t DeskMetrics::Requests(std::string_view way, std::string_view kind,
                                    std::string_view outcome) const {
    std::lock_guard lock(mutex_);
    // Label is applied to the query too, so asking with an unusual value reads the "other"
    // counter.
    const auto it = requests_.find(std::make_tuple(Label(way), Label(kind), Label(outcome)));
    return it == requests_.end() ? 0 : it->second;
}

std::uint64_t DeskMetrics::CardsIssued(std::string_view way) const {
    const std::string name = Label(way);
    std::lock_guard lock(mutex_);
    const auto it = issued_.find(name);
    return it == issued_.end() ? 0 : it->second;
}

std::uint64_t DeskMetrics::EncoderCalls(EncoderCallKind call) const {
    std::lock_guard lock(mutex_);
    return calls_[Index(call)].Calls;
}

std::string DeskMetrics::MetricsText() const {
    std::lock_guard lock(mutex_);
    std::string text =
        "# HELP keyvane_requests_total Requests answered, by interface, kind and outcome.\n"
        "# TYPE keyvane_requests_total counter\n";
    for (const auto& [key, count] : requests_) {
        const auto& [way, kind, outcome] = key;
        text += "keyvane_requests_total{interface=\"" + way + "\",kind=\"" + kind +
                "\",outcome=\"" + outcome + "\"} " + std::to_string(count) + "\n";
    }
    text +=
        "# HELP keyvane_encoder_call_seconds How long the calls into this desk's encoder took.\n"
        "# TYPE keyvane_encoder_call_seconds histogram\n";
    // Each of the three kinds is written even with no calls, with every bucket at 0.
    for (const EncoderCallKind call : Calls) {
        const Histogram& h = calls_[Index(call)];
        const std::string op = std::string("operation=\"") + CallName(call) + "\"";
        for (std::size_t i = 0; i < Buckets.size(); ++i)
            text += "keyvane_encoder_call_seconds_bucket{" + op + ",le=\"" + Number(Buckets[i]) +
                    "\"} " + std::to_string(h.Counts[i]) + "\n";
        text += "keyvane_encoder_call_seconds_bucket{" + op + ",le=\"+Inf\"} " +
                std::to_string(h.Calls) + "\n";
        text += "keyvane_encoder_call_seconds_sum{" + op + "} " + Number(h.Seconds) + "\n";
        text += "keyvane_encoder_call_seconds_count{" + op + "} " + std::to_string(h.Calls) + "\n";
    }
    text += "# HELP keyvane_cards_issued_total Cards written in answer to each interface's "
            "requests.\n"
            "# TYPE keyvane_cards_issued_total counter\n";
    // Ways added with AddWay show here at 0 before their first card.
    for (const auto& [way, count] : issued_)
        text +=
            "keyvane_cards_issued_total{interface=\"" + way + "\"} " + std::to_string(count) + "\n";
    return text;
}

} // namespace keyvane
