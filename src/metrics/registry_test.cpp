/*
 * Checks the metrics registry from the outside: a test creates families and series, updates them,
 * and reads the result back as Prometheus text, a snapshot or histogram data. Where the output is
 * exact, whole texts or values are compared; estimated quantiles get a tolerance instead. The
 * tests up to the last use a registry of their own, so their order does not matter. The last one
 * fills a process-wide slot that stays filled, so it needs a process where no recorder was
 * installed before.
 */
#include "metrics/registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "core/test_log_capture.hpp"

namespace quillbeck::metrics {
namespace {

TEST(MetricsRegistryTest, RendersCountersWithLabelsInOrderAndEscaped) {
  MetricsRegistry reg;
  auto& req = reg.counter("quillbeck_requests_total", {"provider", "model", "outcome"});
  req.counter({"openai", "gpt-4o", "success"}).add(1);
  req.counter({"openai", "gpt-4o", "success"}).add(2);
  // The model value holds a double quote, a backslash and a line feed, so the expected text shows
  // each of them as a two-character escape.
  req.counter({"anthropic", "we\"ird\\model\n", "cap_blocked"}).add(1);
  reg.counter("plain_total", {}).counter({}).add(5);
  // A family without any series must leave no trace in the text, not even its TYPE line.
  reg.counter("registered_but_unused_total", {"a"});

  // Comparing the whole text also pins the order: plain_total comes first although it was
  // registered second, and anthropic precedes openai although it was updated later. The two openai
  // updates share one series, 1 + 2 = 3.
  EXPECT_EQ(reg.render_prometheus(),
            "# TYPE plain_total counter\n"
            "plain_total 5\n"
            "# TYPE quillbeck_requests_total counter\n"
            "quillbeck_requests_total{provider=\"anthropic\",model=\"we\\\"ird\\\\model\\n\","
            "outcome=\"cap_blocked\"} 1\n"
            "quillbeck_requests_total{provider=\"openai\",model=\"gpt-4o\",outcome=\"success\"} "
            "3\n");
}

TEST(MetricsRegistryTest, SameNameReturnsFirstRegistration) {
  MetricsRegistry reg;
  auto& a = reg.counter("x_total", {"a"});
  auto& b = reg.counter("x_total", {"other", "labels"});
  // Equal addresses show that the second call created nothing; its label names are dropped, so a
  // caller passing different ones still works with the first set.
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(b.label_names(), std::vector<std::string>{"a"});
  // Missing label values are empty texts; extra ones are ignored.
  a.counter({}).add(1);
  // Both calls reach the same series: the empty list is padded to one empty text, and the second
  // value here is cut off. Hence a single line with the value 2.
  a.counter({"", "ignored"}).add(1);
  EXPECT_EQ(reg.render_prometheus(), "# TYPE x_total counter\nx_total{a=\"\"} 2\n");
}

TEST(MetricsRegistryTest, HistogramRendersAsSummaryWithQuantiles) {
  MetricsRegistry reg;
  auto& h = reg.histogram("lat_ms", {"provider"}).histogram({"p"});
  // Recording 1 to 1000 once each makes the answers easy to derive: the sum is 1000 * 1001 / 2 =
  // 500500, and the quantile of level q lies near q * 1000.
  for (int i = 1; i <= 1000; ++i) h.record(i);
  auto d = h.data(summary_quantiles());
  EXPECT_EQ(d.count, 1000u);
  EXPECT_DOUBLE_EQ(d.sum, 500500);
  ASSERT_EQ(d.quantiles.size(), 7u);
  EXPECT_EQ(d.quantiles[0].second, 1);     // exact minimum
  EXPECT_EQ(d.quantiles[6].second, 1000);  // exact maximum
  struct Case {
    std::size_t idx;
    double want;
  };
  // The index is the position in summary_quantiles(). Positions 0 and 6 are the exact extremes
  // checked above; 1 to 5 are estimates from the sketch.
  for (auto c : {Case{1, 500}, Case{2, 900}, Case{3, 950}, Case{4, 990}, Case{5, 999}}) {
    // The tolerance is relative, as the sketch's error is: 10.5 either way at 500, about 21 at
    // 999.
    EXPECT_NEAR(d.quantiles[c.idx].second, c.want, c.want * 0.021) << "q=" << d.quantiles[c.idx].first;
  }
  // Only lines with exact values are searched for, since the digits of the estimated quantiles
  // depend on the sketch's bins.
  std::string text = reg.render_prometheus();
  EXPECT_NE(text.find("# TYPE lat_ms summary\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lat_ms{provider=\"p\",quantile=\"0\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lat_ms{provider=\"p\",quantile=\"1\"} 1000\n"), std::string::npos);
  EXPECT_NE(text.find("lat_ms_sum{provider=\"p\"} 500500\n"), std::string::npos);
  EXPECT_NE(text.find("lat_ms_count{provider=\"p\"} 1000\n"), std::string::npos);
}

TEST(MetricsRegistryTest, HistogramEdgeValuesAndBuckets) {
  MetricInfo info;
  info.bucket_bounds = {0, 5, 10};
  MetricsRegistry reg;
  auto& h = reg.histogram("h", {}, info).histogram({});
  for (double v : {0.0, 0.0, 5.0, 7.0, 2.5e9, 0.0025}) h.record(v);
  // A NaN added to the sum would turn it into NaN for good, so the count below must stay at 6.
  h.record(std::nan(""));  // ignored
  auto d = h.data({0, 0.5, 1});
  EXPECT_EQ(d.count, 6u);
  // Upper bounds are inclusive and the last bucket has none: the two zeros fall in the first,
  // 0.0025 and 5 in the second, 7 in the third and 2.5e9 in the fourth.
  EXPECT_EQ(d.bucket_counts, (std::vector<std::uint64_t>{2, 2, 1, 1}));  // (..0] (0,5] (5,10] +
  EXPECT_EQ(d.quantiles[0].second, 0);
  EXPECT_EQ(d.quantiles[2].second, 2.5e9);
  // Sorted, the values are 0, 0, 0.0025, 5, 7 and 2.5e9, so the median lies between the third and
  // the fourth. The range accepts either one, with 2% for the sketch's error.
  EXPECT_GE(d.quantiles[1].second, 0.0025 * 0.98);
  EXPECT_LE(d.quantiles[1].second, 5 * 1.02);
}

TEST(MetricsRegistryTest, ConcurrentUpdatesAreExact) {
  MetricsRegistry reg;
  auto& fam = reg.counter("c_total", {"k"});
  auto& hist = reg.histogram("h_ms", {"k"});
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Looking the series up on each pass, rather than keeping a reference, also puts its first
        // creation under contention between the threads.
        fam.counter({i % 2 ? "odd" : "even"}).add(1);
        hist.histogram({"x"}).record(t + 1);
        if (i % 1000 == 0) (void)reg.render_prometheus();  // readers alongside writers
      }
    });
  }
  for (auto& t : threads) t.join();
  auto snap = fam.snapshot();
  ASSERT_EQ(snap.series.size(), 2u);
  // The threads add 8 * 5000 = 40000 in total, half to each series; a lost update or a series
  // replaced during creation would lower the sum.
  EXPECT_EQ(snap.series[0].counter + snap.series[1].counter,
            static_cast<std::uint64_t>(kThreads * kPerThread));
  auto h = hist.snapshot();
  EXPECT_EQ(h.series.at(0).histogram.count, static_cast<std::uint64_t>(kThreads * kPerThread));
}

// Label values can come from agents' requests: a family stops growing at its limit, counts
// every further label set in one overflow series and says so once; known series keep counting.
TEST(MetricsRegistryTest, LabelSetsBeyondTheLimitShareOneOverflowSeries) {
  // Capturing starts before the updates, so that the overflow warnings are caught.
  core::testing::LogCapture logs({"quillbeck_core::metrics"});
  MetricsRegistry reg;
  auto& models = reg.counter("requests_total", {"provider", "model"});
  auto& latency = reg.histogram("latency_ms", {"model"});
  // Fills both families exactly to the limit, which must not create the overflow series yet.
  for (std::size_t i = 0; i < kMaxSeriesPerFamily; ++i) {
    const std::string model = "m" + std::to_string(i);
    models.counter({"openai", model}).add(1);
    latency.histogram({model}).record(1);
  }
  // These 50 label sets are all refused a series of their own: the counter's overflow series gets
  // 50 * 2 = 100 and the histogram's gets 50 records.
  for (int i = 0; i < 50; ++i) {
    const std::string model = "new" + std::to_string(i);
    models.counter({"openai", model}).add(2);
    latency.histogram({model}).record(5);
  }
  models.counter({"openai", "m7"}).add(1);  // an existing series still counts on its own

  const auto snap = models.snapshot();
  // The overflow series comes on top of the limit, hence the extra one.
  ASSERT_EQ(snap.series.size(), kMaxSeriesPerFamily + 1);
  std::uint64_t overflow = 0, m7 = 0;
  for (const auto& s : snap.series) {
    // Both labels carry the overflow text, so even the known provider "openai" is not kept for a
    // refused set.
    if (s.label_values == std::vector<std::string>(2, std::string(kOverflowLabel))) {
      overflow = s.counter;
    }
    if (s.label_values == std::vector<std::string>{"openai", "m7"}) m7 = s.counter;
  }
  EXPECT_EQ(overflow, 100u);
  EXPECT_EQ(m7, 2u);
  const auto hist = latency.snapshot();
  ASSERT_EQ(hist.series.size(), kMaxSeriesPerFamily + 1);
  EXPECT_NE(reg.render_prometheus().find("latency_ms_count{model=\"__overflow__\"} 50\n"),
            std::string::npos);

  const auto lines = logs.sink().lines();
  // The counter is updated before the histogram in the loop, so its warning is the first line.
  ASSERT_EQ(lines.size(), 2u);  // once per family
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].message,
            "metric requests_total reached 10000 label sets; further ones are counted in one "
            "series labelled __overflow__");
}

TEST(MetricsRegistryTest, ProcessWideSlotsInstallOnce) {
  auto first = std::make_shared<MetricsRegistry>();
  EXPECT_EQ(metrics_recorder(), nullptr);
  // A null registry is refused without using up the slot, as the successful install that follows
  // shows.
  EXPECT_FALSE(install_metrics_recorder(nullptr));
  EXPECT_TRUE(install_metrics_recorder(first));
  EXPECT_FALSE(install_metrics_recorder(std::make_shared<MetricsRegistry>()));
  EXPECT_EQ(metrics_recorder(), first.get());
  EXPECT_EQ(meter_provider(), nullptr);  // a separate slot
}

}  // namespace
}  // namespace quillbeck::metrics
