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

// The ways into the desk that its figures are kept by.
enum class DeskInterface { Xml, Fias, Http };
const char* DeskInterfaceName(DeskInterface where);

// What goes to this desk's encoder, timed.
enum class EncoderCallKind { Issue, Read, Erase };

// The desk's own figures, kept once for all three ways in: requests by
// interface, kind and outcome, the calls into this desk's encoder and
// their durations, and the cards written. The runtime owns one; every
// layer reaches it through the card paths' context. Safe from any thread.
class DeskMetrics {
  public:
    // The histogram's upper bounds, in seconds.
    static constexpr std::array<double, 9> Buckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
    // A label value that is not a short word of these characters is taken
    // as "other": callers name their kinds from fixed lists, and this keeps
    // a client's text out of the labels should one slip through.
    static constexpr std::size_t MaxLabel = 24;

    void Request(DeskInterface where, std::string_view kind, std::string_view outcome);
    void EncoderCall(EncoderCallKind call, std::chrono::steady_clock::duration took);
    void CardIssued(DeskInterface where);

    std::uint64_t Requests(DeskInterface where, std::string_view kind,
                           std::string_view outcome) const;
    std::uint64_t CardsIssued(DeskInterface where) const;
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
    std::map<std::tuple<DeskInterface, std::string, std::string>, std::uint64_t> requests_;
    std::array<Histogram, 3> calls_{};
    std::array<std::uint64_t, 3> issued_{};
};

} // namespace keyvane
