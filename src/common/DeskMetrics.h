#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

namespace keyvane {

// What goes to this desk's encoder, timed.
enum class EncoderCallKind { Issue, Read, Erase };

// The desk's own figures, kept once for every way in: requests by way
// ("xml", "fias", "http", ...), kind and outcome, the calls into this
// desk's encoder and their durations, and the cards written. A way is
// named by its own short word, so a new way needs nothing here. The
// runtime owns one; every layer reaches it through the card paths'
// context. Safe from any thread.
class DeskMetrics {
  public:
    // The histogram's upper bounds, in seconds.
    static constexpr std::array<double, 9> Buckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
    // A label value that is not a short word of these characters is taken
    // as "other": callers name their kinds from fixed lists, and this keeps
    // a client's text out of the labels should one slip through.
    static constexpr std::size_t MaxLabel = 24;

    // A way whose cards are shown from the start, at 0 until it has any.
    void AddWay(std::string_view way);
    void Request(std::string_view way, std::string_view kind, std::string_view outcome);
    void EncoderCall(EncoderCallKind call, std::chrono::steady_clock::duration took);
    void CardIssued(std::string_view way);

    std::uint64_t Requests(std::string_view way, std::string_view kind,
                           std::string_view outcome) const;
    std::uint64_t CardsIssued(std::string_view way) const;
    std::uint64_t EncoderCalls(EncoderCallKind call) const;

    // The families keyvane_requests_total, keyvane_encoder_call_seconds and
    // keyvane_cards_issued_total in the Prometheus text format.
    std::string MetricsText() const;

    // `value` as it may stand in a label: itself or "other".
    static std::string Label(std::string_view value);

  private:
    struct Histogram {
        std::array<std::uint64_t, Buckets.size()> Counts{};
        std::uint64_t Calls = 0;
        double Seconds = 0;
    };

    mutable std::mutex mutex_;
    std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> requests_;
    std::array<Histogram, 3> calls_{};
    std::map<std::string, std::uint64_t, std::less<>> issued_; // by way
};

} // namespace keyvane
