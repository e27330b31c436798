// The two process-wide outlets together, fed by the audit writer as in the daemon: what the
// writer records for stored spend events shows on `/metrics` and reaches the OTLP collector.
// This is the one test of the binary that installs the process-wide recorder and provider.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "audit/writer.hpp"
#include "config/test_env.hpp"
#include "store/test_support.hpp"
#include "telemetry/metrics_endpoint.hpp"
#include "telemetry/otel_endpoint.hpp"
#include "telemetry/test_support.hpp"

namespace quillbeck::telemetry {
namespace {

using nlohmann::json;

// The provider, model and outcome are fixed so that all events fall under one label set and their
// values add up. The estimated cost (10) differs from the actual cost (4) so that a total shows
// which of the two was counted. The parsed ids are dereferenced unchecked, so the texts here must
// be valid ids.
core::AuditEvent event(int i, std::int64_t input, std::int64_t output, std::int64_t duration_ms) {
  return core::AuditEvent{.request_id = *core::RequestId::parse("qbr_" + std::to_string(i)),
                          .ts = core::UtcTime(std::chrono::seconds(1772366400)),
                          .agent_id = *core::AgentId::parse("agent-1"),
                          .provider = "openai",
                          .model = "gpt-4o",
                          .source = core::Source::kProxy,
                          .input_tokens = input,
                          .output_tokens = output,
                          .estimated_cost_cents = 10,
                          .actual_cost_cents = 4,
                          .decision = "allowed",
                          .binding_caps = {},
                          .tags = {},
                          .upstream_status = 200,
                          .duration_ms = duration_ms,
                          .outcome = core::Outcome::kSuccess,
                          .peer = std::nullopt,
                          .ttft_ms = std::nullopt,
                          .team_id = std::nullopt};
}

TEST(OutletsTest, AuditedEventsReachPrometheusAndTheCollector) {
  // The sink comes first because the exporter's endpoint is built from its port, which stays 0 if
  // the child never printed one.
  testing::OtlpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.stderr_text();

  // Recorder and provider are both in place before the writer starts, so neither outlet can miss
  // an event.
  auto recorder = metrics_endpoint::install_recorder();
  ASSERT_TRUE(recorder);
  // The interval is in milliseconds: exporting every 100 ms keeps the wait for the collector
  // short.
  auto provider =
      otel_endpoint::init_otel(sink.base() + "/v1/metrics",
                               config::testing::env_of({{"OTEL_METRIC_EXPORT_INTERVAL", "100"}}));
  ASSERT_TRUE(provider) << provider.error().report();

  // Installed once per process.
  auto again = metrics_endpoint::install_recorder();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "install global Prometheus recorder (already installed?)");
  auto second = otel_endpoint::init_otel(sink.base(), config::testing::env_of({}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "build OTLP metrics exporter");
  EXPECT_EQ(second.error().causes(),
            std::vector<std::string>{"a global meter provider is already installed"});
  auto bad = otel_endpoint::init_otel("collector:4318", config::testing::env_of({}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "build OTLP metrics exporter");

  http::testing::IoThreads io;
  // Port 0 lets the system pick a free port. It has to be read back for the URL before the
  // acceptor is moved into the server.
  auto acc = http::bind_tcp(io.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(acc);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(acc->local_endpoint().port()) + "/metrics";
  boost::asio::co_spawn(io.executor(), metrics_endpoint::serve_on(std::move(*acc), *recorder),
                        boost::asio::detached);

  store::testing::MigratedDb db;
  ASSERT_TRUE(db.pool);
  {
    auto [task, handle] = audit::AuditWriter::spawn_with_redaction(io.executor(), *db.pool, 16, {});
    ASSERT_TRUE(handle.try_send(event(1, 100, 20, 1500)));
    ASSERT_TRUE(handle.try_send(event(2, 50, 0, 500)));
    { auto gone = std::move(handle); }
    // The handle was moved into a scope that has ended, so no more events can be sent. Waiting for
    // the task puts the scrape below after the writer's work on both events.
    task.wait();
  }

  const std::string text = testing::fetch(io, url).second;
  const std::string labels = "{provider=\"openai\",model=\"gpt-4o\"";
  // Tokens add up to 100 + 50 = 150 and 20 + 0 = 20, cost to 4 + 4 = 8, durations to 1500 + 500 =
  // 2000, and quantile 1 is the largest duration. The newline closing each text pins the whole
  // value: "} 2\n" does not match a line ending in "} 20". `labels` leaves its brace open so that
  // further labels can follow.
  for (const std::string& line : {
           "quillbeck_requests_total" + labels + ",outcome=\"success\"} 2\n",
           "quillbeck_input_tokens_total" + labels + "} 150\n",
           "quillbeck_output_tokens_total" + labels + "} 20\n",
           "quillbeck_cost_cents_total" + labels + "} 8\n",
           "quillbeck_request_duration_ms_count" + labels + "} 2\n",
           "quillbeck_request_duration_ms_sum" + labels + "} 2000\n",
           "quillbeck_request_duration_ms" + labels + ",quantile=\"1\"} 1500\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }

  // The collector's latest export holds every recorded value.
  const json* usage = nullptr;
  // Exports arrive on a timer, so the check is repeated. `last` is static because `usage` points
  // into it and is read after the lambda has returned.
  ASSERT_TRUE(testing::eventually([&] {
    static json last;
    auto got = sink.requests();
    // No request yet, or one logged with an error: try again on the next round.
    if (got.empty() || got.back().contains("error")) return false;
    last = got.back()["request"];
    for (const auto& sm : last["resourceMetrics"][0]["scopeMetrics"]) {
      for (const auto& m : sm["metrics"]) {
        if (m["name"] == "gen_ai.client.token.usage") usage = &m;
      }
    }
    if (!usage) return false;
    std::uint64_t count = 0;
    // OTLP JSON writes 64-bit integers as decimal strings, hence the conversion from text.
    for (const auto& p : (*usage)["histogram"]["dataPoints"])
      count += std::stoull(p["count"].get<std::string>());
    return count == 3;  // two input and one output record (a count of 0 is not recorded)
  }));
  // Both input records share one point, 100 + 50, and the single output record has its own. The
  // indexes below rely on input being exported first.
  const auto& points = (*usage)["histogram"]["dataPoints"];
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0]["sum"], 150);  // input
  EXPECT_EQ(points[1]["sum"], 20);   // output
  EXPECT_EQ(sink.requests().back()["path"], "/v1/metrics");
}

}  // namespace
}  // namespace quillbeck::telemetry
