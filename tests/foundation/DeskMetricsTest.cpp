// The desk's figures without a daemon: label values kept to short words,
// the encoder calls' durations in their buckets, and the series each
// interface's requests make.

#include "common/DeskMetrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace keyvane::test {
namespace {

using namespace std::chrono_literals;

// A value stays as it is only if it is a short word. Empty text, quotes, newlines, non-ASCII text
// and text longer than MaxLabel all become "other"; exactly MaxLabel characters still pass.
TEST(DeskMetricsTest, OnlyShortWordsStandInALabel) {
    struct Case {
        std::string Value, Label;
    };
    const Case cases[] = {
        {"IssueCard", "IssueCard"},
        {"KR", "KR"},
        {"201", "201"},
        {"", "other"},
        {"Issue\"Card", "other"},
        {"a\nb", "other"},
        {"kind=\"x\"} 1", "other"},
        {std::string(DeskMetrics::MaxLabel, 'x'), std::string(DeskMetrics::MaxLabel, 'x')},
        {std::string(DeskMetrics::MaxLabel + 1, 'x'), "other"},
        {"房间", "other"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeskMetrics::Label(c.Value), c.Label) << c.Value;
}

// AddWay makes each way's cards series appear from the start, which is why xml and http show 0
// below.
TEST(DeskMetricsTest, RequestsAndCardsAreKeptByWay) {
    DeskMetrics metrics;
    // The ways the desk serves show their cards from the start.
    for (const char* way : {"xml", "fias", "http"})
        metrics.AddWay(way);
    metrics.Request("xml", "IssueCard", "200");
    metrics.Request("xml", "IssueCard", "200");
    metrics.Request("fias", "KR", "OK");
    metrics.Request("http", "<script>", "201");
    metrics.CardIssued("fias");

    EXPECT_EQ(metrics.Requests("xml", "IssueCard", "200"), 2u);
    // A count is kept only under its exact interface, kind and outcome: fias's request was KR, not
    // IssueCard.
    EXPECT_EQ(metrics.Requests("fias", "IssueCard", "200"), 0u);
    EXPECT_EQ(metrics.Requests("http", "other", "201"), 1u);
    EXPECT_EQ(metrics.CardsIssued("fias"), 1u);
    EXPECT_EQ(metrics.CardsIssued("xml"), 0u);

    const std::string text = metrics.MetricsText();
    for (const char* line :
         {"keyvane_requests_total{interface=\"xml\",kind=\"IssueCard\",outcome=\"200\"} 2\n",
          "keyvane_requests_total{interface=\"fias\",kind=\"KR\",outcome=\"OK\"} 1\n",
          "keyvane_requests_total{interface=\"http\",kind=\"other\",outcome=\"201\"} 1\n",
          "keyvane_cards_issued_total{interface=\"xml\"} 0\n",
          "keyvane_cards_issued_total{interface=\"fias\"} 1\n",
          "keyvane_cards_issued_total{interface=\"http\"} 0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(text.find("<script>"), std::string::npos);
}

TEST(DeskMetricsTest, EncoderCallsFallInTheirBuckets) {
    DeskMetrics metrics;
    // The buckets are cumulative. 300 ms misses 0.25 and falls in 0.5; 40 s exceeds 30, so only
    // +Inf holds both calls. The sum is 0.3 + 40 = 40.3.
    metrics.EncoderCall(EncoderCallKind::Issue, 300ms);
    metrics.EncoderCall(EncoderCallKind::Issue, 40s);
    // 50 ms equals the 0.05 bound, and a bucket counts values less than or equal to its bound.
    metrics.EncoderCall(EncoderCallKind::Read, 50ms); // on a bound: in it
    EXPECT_EQ(metrics.EncoderCalls(EncoderCallKind::Issue), 2u);
    // Erase was never called, yet its +Inf bucket is printed with 0, so each operation's series is
    // there before its first call.
    EXPECT_EQ(metrics.EncoderCalls(EncoderCallKind::Erase), 0u);

    const std::string text = metrics.MetricsText();
    const auto bucket = [](const char* op, const char* le, int count) {
        return std::string("keyvane_encoder_call_seconds_bucket{operation=\"") + op + "\",le=\"" +
               le + "\"} " + std::to_string(count) + "\n";
    };
    for (const std::string& line :
         {bucket("issue", "0.25", 0), bucket("issue", "0.5", 1), bucket("issue", "30", 1),
          bucket("issue", "+Inf", 2), bucket("read", "0.05", 1), bucket("erase", "+Inf", 0),
          std::string("keyvane_encoder_call_seconds_sum{operation=\"issue\"} 40.3\n"),
          std::string("keyvane_encoder_call_seconds_count{operation=\"read\"} 1\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

// The XML server's connections, the link's workers and the API's threads
// count at once while a scrape reads.
TEST(DeskMetricsTest, CountsFromManyThreadsAreAllKept) {
    DeskMetrics metrics;
    constexpr int Each = 2000;
    {
        // The jthreads join as this block closes, so the totals below are read only after every
        // thread has finished.
        std::vector<std::jthread> threads;
        for (const char* where : {"xml", "fias", "http"})
            threads.emplace_back([&metrics, where] {
                for (int i = 0; i < Each; ++i) {
                    metrics.Request(where, "kind", "ok");
                    metrics.EncoderCall(EncoderCallKind::Issue, 1ms);
                    metrics.CardIssued(where);
                }
            });
        // Fifty scrapes run alongside the counting, so the text is built while the counters
        // change.
        threads.emplace_back([&metrics] {
            for (int i = 0; i < 50; ++i)
                EXPECT_FALSE(metrics.MetricsText().empty());
        });
    }
    for (const char* where : {"xml", "fias", "http"}) {
        EXPECT_EQ(metrics.Requests(where, "kind", "ok"), static_cast<std::uint64_t>(Each));
        EXPECT_EQ(metrics.CardsIssued(where), static_cast<std::uint64_t>(Each));
    }
    // All three threads record Issue calls, so the total is 3 × 2000 = 6000.
    EXPECT_EQ(metrics.EncoderCalls(EncoderCallKind::Issue), 3u * Each);
}

} // namespace
} // namespace keyvane::test
