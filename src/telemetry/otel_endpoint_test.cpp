/*
 * Checks the exporter from its settings up to real HTTP requests. The settings tests are pure
 * table checks; the exporter tests start a `MeterProvider` with short intervals against a local
 * sink, wait for requests or log lines, and then inspect what arrived. Where several cases share a
 * sink or a log capture, the provider is reset at the end of each case, so its reader has ended
 * before the next case counts anything. `sample_registry` supplies the fixed values behind the
 * expected numbers, and `find_metric` and `attribute` pick them out of the decoded JSON.
 */
#include "telemetry/otel_endpoint.hpp"

#include <gtest/gtest.h>

#include "config/test_env.hpp"
#include "core/test_log_capture.hpp"
#include "telemetry/test_support.hpp"

namespace quillbeck::telemetry::otel_endpoint {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Wall-clock time rather than steady time, because it is compared with the arrival stamps the sink
// reports.
std::int64_t now_ms() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The instruments of the audit writer's meter, with a few values.
std::shared_ptr<metrics::MetricsRegistry> sample_registry() {
  auto reg = std::make_shared<metrics::MetricsRegistry>();
  metrics::MetricInfo usage;
  usage.unit = "{token}";
  usage.description = "Number of tokens used.";
  usage.scope = "quillbeck.audit";
  usage.integer_values = true;
  usage.bucket_bounds = metrics::default_telemetry_bounds();
  auto& tokens =
      reg->histogram("gen_ai.client.token.usage",
                     {"gen_ai.system", "gen_ai.request.model", "gen_ai.token.type"}, usage);
  // Two records in one series and one in another: "input" ends with count 2, sum 107, min 7 and
  // max 100, while "output" is a second data point of the same metric.
  tokens.histogram({"openai", "gpt-4o", "input"}).record(100);
  tokens.histogram({"openai", "gpt-4o", "input"}).record(7);
  tokens.histogram({"openai", "gpt-4o", "output"}).record(20);
  metrics::MetricInfo plain;
  plain.scope = "quillbeck.other";
  reg->counter("quillbeck.events", {"kind"}, plain).counter({"x"}).add(5);
  reg->histogram("quillbeck.empty", {}, usage);  // no series: left out
  return reg;
}

// The result points into `request` and is valid only as long as that lives. The lookups use
// operator[] on a const json, which requires the keys to be present.
const json* find_metric(const json& request, const std::string& name) {
  for (const auto& rm : request["resourceMetrics"]) {
    for (const auto& sm : rm["scopeMetrics"]) {
      for (const auto& m : sm["metrics"]) {
        if (m["name"] == name) return &m;
      }
    }
  }
  return nullptr;
}

std::string attribute(const json& attrs, const std::string& key) {
  for (const auto& a : attrs) {
    if (a["key"] == key) return a["value"]["stringValue"];
  }
  // A marker instead of an exception, so a missing attribute shows up as a readable mismatch in
  // the comparison.
  return "<none>";
}

TEST(OtelSettingsTest, ReadsTheStandardVariables) {
  struct Case {
    std::map<std::string, std::string> env;
    long interval_ms;
    long timeout_ms;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Refused values must leave the default in place: zero, a negative, a fraction, a word and a
  // number too large for 64 bits all give 60000. In the header case, "broken" has no '=' and "=v"
  // has no name, so two of the four members remain.
  const Case cases[] = {
      {{}, 60000, 10000, {}},
      {{{"OTEL_METRIC_EXPORT_INTERVAL", "5000"}}, 5000, 10000, {}},
      {{{"OTEL_METRIC_EXPORT_INTERVAL", "0"}}, 60000, 10000, {}},
      {{{"OTEL_METRIC_EXPORT_INTERVAL", "-5"}}, 60000, 10000, {}},
      {{{"OTEL_METRIC_EXPORT_INTERVAL", "1.5"}}, 60000, 10000, {}},
      {{{"OTEL_METRIC_EXPORT_INTERVAL", "soon"}}, 60000, 10000, {}},
      {{{"OTEL_METRIC_EXPORT_INTERVAL", "99999999999999999999"}}, 60000, 10000, {}},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"}}, 60000, 2500, {}},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"}, {"OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "700"}},
       60000,
       700,
       {}},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "api-key=s%20ecret, x-team = a ,broken,=v"}},
       60000,
       10000,
       {{"api-key", "s ecret"}, {"x-team", "a"}}},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "a=1"}, {"OTEL_EXPORTER_OTLP_METRICS_HEADERS", "b=2"}},
       60000,
       10000,
       {{"b", "2"}}},
  };
  for (const auto& c : cases) {
    // The variables come from the case's own map, so the result does not depend on the environment
    // the tests run in.
    auto s = settings_from_env("http://c/v1/metrics", config::testing::env_of(c.env));
    EXPECT_EQ(s.endpoint, "http://c/v1/metrics");
    EXPECT_EQ(s.interval.count(), c.interval_ms);
    EXPECT_EQ(s.timeout.count(), c.timeout_ms);
    EXPECT_EQ(s.headers, c.headers);
  }
}

TEST(OtelSettingsTest, LoggedEndpointsHideCredentials) {
  // Covers each part that can be masked alone and together, a text without a scheme whose user
  // information must still go, and texts that must come back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:4318/v1/metrics", "http://127.0.0.1:4318/v1/metrics"},
      {"https://user:pw@collector:4318/v1/metrics", "https://[redacted]@collector:4318/v1/metrics"},
      {"https://collector/v1/metrics?api_key=s3cret", "https://collector/v1/metrics?[redacted]"},
      {"https://u:p@collector?k=v#f", "https://[redacted]@collector?[redacted]"},
      {"https://collector/x#token", "https://collector/x#[redacted]"},
      {"u:p@collector/v1", "[redacted]@collector/v1"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(endpoint_for_log(in), out) << in;
}

TEST(OtelExporterTest, PostsDecodableCumulativeMetricsToTheEndpointVerbatim) {
  testing::OtlpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.stderr_text();
  auto reg = sample_registry();
  struct Case {
    std::string suffix;  // appended to the sink's base address
    std::string path;    // the path the sink sees
  };
  // With no suffix the request path is "/", which shows that no default path is added; the second
  // case shows that the query travels along.
  const Case cases[] = {{"", "/"}, {"/custom/v1/metrics?tenant=a", "/custom/v1/metrics?tenant=a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    // The sink keeps requests from earlier cases, so this case reads only from index `seen`
    // onwards.
    const auto seen = sink.requests().size();
    auto settings = settings_from_env(
        sink.base() + c.suffix,
        config::testing::env_of({{"OTEL_METRIC_EXPORT_INTERVAL", "200"},
                                 {"OTEL_EXPORTER_OTLP_METRICS_HEADERS", "x-api-key=k1"}}));
    // Taken before the start, so it can only be earlier than the reader's own first reading of the
    // clock. The three arrivals are then due no sooner than 200, 400 and 600 ms after it.
    const auto started = now_ms();
    auto provider = MeterProvider::start(reg, settings);
    ASSERT_TRUE(provider) << provider.error();
    auto got = sink.wait_for(seen + 3);
    provider->reset();
    // More than three may have arrived before the reader stopped, hence at least; only the first
    // three are examined.
    ASSERT_GE(got.size(), seen + 3);
    std::string start_time;
    for (std::size_t i = seen; i < seen + 3; ++i) {
      const auto& r = got[i];
      ASSERT_FALSE(r.contains("error")) << r.dump();
      EXPECT_EQ(r["method"], "POST");
      EXPECT_EQ(r["path"], c.path);
      EXPECT_EQ(r["content_type"], "application/json");
      EXPECT_EQ(r["headers"]["x-api-key"], "k1");
      // The k-th export leaves no earlier than k intervals after the start.
      EXPECT_GE(r["at_ms"].get<std::int64_t>(),
                started + 200 * static_cast<std::int64_t>(i - seen + 1));
      const auto& req = r["request"];
      ASSERT_EQ(req["resourceMetrics"].size(), 1u);
      EXPECT_EQ(attribute(req["resourceMetrics"][0]["resource"]["attributes"], "service.name"),
                "quillbeck");
      const auto& scopes = req["resourceMetrics"][0]["scopeMetrics"];
      // The registry has three families but two scopes: the empty histogram shares the audit scope
      // and adds nothing to it.
      ASSERT_EQ(scopes.size(), 2u);
      EXPECT_EQ(scopes[0]["scope"]["name"], "quillbeck.audit");
      EXPECT_EQ(scopes[1]["scope"]["name"], "quillbeck.other");
      EXPECT_EQ(find_metric(req, "quillbeck.empty"), nullptr);

      const json* usage = find_metric(req, "gen_ai.client.token.usage");
      ASSERT_NE(usage, nullptr);
      EXPECT_EQ((*usage)["unit"], "{token}");
      EXPECT_EQ((*usage)["description"], "Number of tokens used.");
      const auto& h = (*usage)["histogram"];
      EXPECT_EQ(h["aggregationTemporality"], 2);  // cumulative
      ASSERT_EQ(h["dataPoints"].size(), 2u);
      const auto& input = h["dataPoints"][0];
      EXPECT_EQ(attribute(input["attributes"], "gen_ai.token.type"), "input");
      EXPECT_EQ(attribute(input["attributes"], "gen_ai.request.model"), "gpt-4o");
      // The same count is expected in all three exports and in both cases: a snapshot does not
      // reset the registry, so values neither shrink nor add up from one export to the next.
      EXPECT_EQ(input["count"], "2");
      EXPECT_EQ(input["sum"], 107);
      EXPECT_EQ(input["min"], 7);
      EXPECT_EQ(input["max"], 100);
      const auto bounds = metrics::default_telemetry_bounds();
      ASSERT_EQ(input["explicitBounds"].size(), bounds.size());
      // One bucket more than there are bounds, the last being for values above the highest bound.
      ASSERT_EQ(input["bucketCounts"].size(), bounds.size() + 1);
      EXPECT_EQ(input["bucketCounts"][2], "1");  // 7 in (5, 10]
      EXPECT_EQ(input["bucketCounts"][6], "1");  // 100 in (75, 100]
      // The first export of the case sets the reference and the later ones must match it. The
      // variable is declared per case because each provider takes its own start time.
      if (start_time.empty()) start_time = input["startTimeUnixNano"];
      EXPECT_EQ(input["startTimeUnixNano"], start_time);  // one cumulative period
      // Both times are decimal strings in the JSON and are converted so that they compare as
      // numbers.
      EXPECT_LT(std::stoull(start_time), std::stoull(input["timeUnixNano"].get<std::string>()));

      const json* events = find_metric(req, "quillbeck.events");
      ASSERT_NE(events, nullptr);
      EXPECT_EQ((*events)["sum"]["isMonotonic"], true);
      EXPECT_EQ((*events)["sum"]["aggregationTemporality"], 2);
      EXPECT_EQ((*events)["sum"]["dataPoints"][0]["asInt"], "5");
    }
  }
}

TEST(OtelExporterTest, NothingIsSentWithoutDataPoints) {
  testing::OtlpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.stderr_text();
  auto reg = std::make_shared<metrics::MetricsRegistry>();
  // The family exists but has no series, so the snapshot is not empty while its number of points
  // is zero.
  reg->histogram("quillbeck.empty", {"a"});
  OtelSettings settings;
  settings.endpoint = sink.base() + "/v1/metrics";
  settings.interval = milliseconds(50);
  auto provider = MeterProvider::start(reg, settings);
  ASSERT_TRUE(provider);
  std::this_thread::sleep_for(milliseconds(400));  // several intervals
  EXPECT_TRUE(sink.requests().empty());
  // Recording while the reader runs must make the next export go out, which also shows that the
  // silence before was not a reader that had died.
  reg->histogram("quillbeck.empty", {"a"}).histogram({"x"}).record(1);
  EXPECT_GE(sink.wait_for(1).size(), 1u);
}

// A collector that answers errors, is slow or is not there holds up nothing: each failure is
// logged once at WARN, repeats at DEBUG, and recovery at INFO.
TEST(OtelExporterTest, FailedExportsAreLoggedOnceAndNeverBlock) {
  auto log = core::testing::capture_target(kLogTarget);
  // One unused port serves every case without a sink; connecting to it is expected to fail.
  const auto dead_port = http::testing::free_port();
  struct Case {
    const char* name;
    std::vector<std::string> sink_args;  // empty: no sink, a port nobody listens on
    std::string failure;                 // in the WARN line
    bool recovers;
  };
  // With three 503 answers the first failure is the WARN and the next two are the DEBUG lines,
  // which is where the count of 2 further down comes from. The slow sink's 5000 ms is far beyond
  // the 300 ms timeout set below.
  const Case cases[] = {
      {"errors then recovers", {"--status", "503", "--fail-first", "3"}, "HTTP status 503", true},
      {"slow", {"--delay-ms", "5000"}, "timed out", false},
      {"down", {}, "connect", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is shared by all cases, and the counts below are per case.
    log->clear();
    std::optional<testing::OtlpSink> sink;
    std::string url = "http://127.0.0.1:" + std::to_string(dead_port) + "/v1/metrics?key=secret";
    if (!c.sink_args.empty()) {
      sink.emplace(c.sink_args);
      ASSERT_NE(sink->port(), 0) << sink->stderr_text();
      url = sink->base() + "/v1/metrics?key=secret";
    }
    // The timeout is longer than the interval, so against the slow sink each export overruns its
    // next deadline. The first runs from 100 to 400 ms, the following ones start near 500 and 900,
    // and the third failure comes at about 1200 ms.
    auto settings =
        settings_from_env(url, config::testing::env_of({{"OTEL_METRIC_EXPORT_INTERVAL", "100"},
                                                        {"OTEL_EXPORTER_OTLP_TIMEOUT", "300"}}));
    auto provider = MeterProvider::start(sample_registry(), settings);
    ASSERT_TRUE(provider);
    // Two repeats mean three failed exports in a row, enough to tell a single WARN from one per
    // failure.
    ASSERT_TRUE(testing::eventually([&] {
      return log->count(spdlog::level::debug, "failed again") >= 2 ||
             (c.recovers && log->count(spdlog::level::info, "succeeded again") == 1);
    })) << c.name;
    if (c.recovers) {
      EXPECT_EQ(log->count(spdlog::level::debug, "failed again"), 2u);
    }
    provider->reset();  // also while an export waits on the slow collector
    // Counted after the reset, so an export cancelled by the shutdown must not have added a
    // warning of its own.
    EXPECT_EQ(log->count(spdlog::level::warn, "otel metrics export to"), 1u);
    EXPECT_EQ(log->count(spdlog::level::warn, c.failure), 1u);
    // The configured URL carries "key=secret", so each captured line, whatever its level, must
    // show the masked query in its place.
    for (const auto& line : log->lines()) {
      EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
      EXPECT_NE(line.message.find("/v1/metrics?[redacted]"), std::string::npos) << line.message;
    }
  }
}

TEST(OtelExporterTest, AnEndpointThatIsNoUrlIsRefused) {
  for (const char* bad : {"", "collector:4318", "ftp://c/v1/metrics", "http://u:p@c/v1/metrics"}) {
    auto provider = MeterProvider::start(std::make_shared<metrics::MetricsRegistry>(),
                                         settings_from_env(bad, config::testing::env_of({})));
    EXPECT_FALSE(provider) << bad;
  }
}

}  // namespace
}  // namespace quillbeck::telemetry::otel_endpoint
