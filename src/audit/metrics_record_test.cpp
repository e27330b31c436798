/*
 * Drives the Prometheus and telemetry recorders with hand-built spend events and reads the results
 * back through registry snapshots. Most checks use a local registry, so their totals start from
 * zero. The rest go through the process-wide recorder and meter provider, where values pile up
 * across tests, so those tests use provider names of their own. Lookups pass through find_series,
 * which counter and hist wrap to turn a missing series into zeros.
 */
#include "audit/metrics_record.hpp"

#include <gtest/gtest.h>

#include "audit/otel_record.hpp"
#include "metrics/registry.hpp"

namespace quillbeck::audit {
// Events are built with designated initializers that leave the optional fields out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The process-wide recorder and meter provider, installed before any test runs (the telemetry
// instruments are built once, from the provider installed at their first use).
class InstallRegistries : public ::testing::Environment {
 public:
  // Runs before the first test. The global telemetry instruments keep whatever provider they find
  // at first use, so installing it later would leave them as no-ops for the rest of the process.
  void SetUp() override {
    // The recorder and the meter provider get separate registries, so a Prometheus family can
    // never show up in a telemetry snapshot or the other way round.
    metrics::install_metrics_recorder(std::make_shared<metrics::MetricsRegistry>());
    metrics::install_meter_provider(std::make_shared<metrics::MetricsRegistry>());
  }
};
// GoogleTest takes ownership of the environment and deletes it. The namespace-scope initializer
// registers it during static initialization, before main can start the tests.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new InstallRegistries);

// Leaves model, outcome, token counts, actual cost and durations unset. The tests lean on this: an
// absent model is labelled "unknown", the default outcome is labelled "success", and a cost of 150
// comes from the estimate.
core::AuditEvent event() {
  return core::AuditEvent{
      .request_id = *core::RequestId::parse("qbr_1"),
      .ts = core::UtcTime(),
      .agent_id = *core::AgentId::parse("a"),
      .provider = "anthropic",
      .estimated_cost_cents = 150,
      .decision = "allowed",
  };
}

// The series of a family as recorded so far (nothing registered by looking).
const metrics::SeriesSnapshot* find_series(metrics::MetricsRegistry& reg, const std::string& name,
                                           std::initializer_list<std::string_view> labels,
                                           std::vector<metrics::FamilySnapshot>& keep) {
  // The returned pointer refers into `keep`, which the caller owns. It is valid until `keep` is
  // destroyed or passed to another lookup, which overwrites it.
  keep = reg.snapshot();
  const std::vector<std::string> want(labels.begin(), labels.end());
  for (const auto& f : keep) {
    if (f.name != name) continue;
    for (const auto& s : f.series) {
      // Label values are compared by position, so callers must list them in the order the family
      // declares, such as provider, model, outcome.
      if (s.label_values == want) return &s;
    }
  }
  return nullptr;
}

// A missing series and a series holding zero both give 0. Tests that must prove a series was never
// created call find_series and compare with nullptr.
std::uint64_t counter(metrics::MetricsRegistry& reg, const std::string& name,
                      std::initializer_list<std::string_view> labels) {
  std::vector<metrics::FamilySnapshot> keep;
  const auto* s = find_series(reg, name, labels, keep);
  return s ? s->counter : 0;
}

// Returns the histogram by value because the snapshot it was read from is destroyed on return.
metrics::HistogramData hist(metrics::MetricsRegistry& reg, const std::string& name,
                            std::initializer_list<std::string_view> labels) {
  std::vector<metrics::FamilySnapshot> keep;
  const auto* s = find_series(reg, name, labels, keep);
  return s ? s->histogram : metrics::HistogramData{};
}

// Each row gets a fresh registry, so the wanted values are absolute. The request counter is
// expected to be 1 in every row, whatever the tokens and cost are.
TEST(MetricsRecordTest, PrometheusCountersFollowTheEvent) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> input, output, actual;
    std::int64_t estimated;
    std::uint64_t want_input, want_output, want_cost;
  };
  for (const auto& c : {
           // An actual cost that is present wins over the estimate even at 0 or below: actual 0
           // with estimate 150 adds nothing, while an absent actual adds 150.
           Case{"all present", 100, 20, 12, 150, 100, 20, 12},
           Case{"zero tokens, zero actual cost", 0, 0, 0, 150, 0, 0, 0},
           Case{"absent tokens, estimate used", std::nullopt, std::nullopt, std::nullopt, 150, 0,
                0, 150},
           Case{"negative actual cost adds nothing", -1, -5, -3, 150, 0, 0, 0},
           Case{"zero estimate adds nothing", std::nullopt, 7, std::nullopt, 0, 0, 7, 0},
       }) {
    SCOPED_TRACE(c.name);
    metrics::MetricsRegistry reg;
    auto e = event();
    e.input_tokens = c.input;
    e.output_tokens = c.output;
    e.actual_cost_cents = c.actual;
    e.estimated_cost_cents = c.estimated;
    metrics_record::record_event(reg, e);
    EXPECT_EQ(counter(reg, "quillbeck_requests_total", {"anthropic", "unknown", "success"}), 1u);
    EXPECT_EQ(counter(reg, "quillbeck_input_tokens_total", {"anthropic", "unknown"}), c.want_input);
    EXPECT_EQ(counter(reg, "quillbeck_output_tokens_total", {"anthropic", "unknown"}),
              c.want_output);
    EXPECT_EQ(counter(reg, "quillbeck_cost_cents_total", {"anthropic", "unknown"}), c.want_cost);
  }
}

// Sends one event three times through both recorders, changing it in between, so a single set of
// series shows which values are kept and which are dropped.
TEST(MetricsRecordTest, DurationsAndOutcomes) {
  metrics::MetricsRegistry reg;
  metrics::MetricsRegistry meter;
  auto inst = otel_record::Instruments::create(&meter);
  auto e = event();
  e.model = "claude";
  e.duration_ms = 2500;
  e.ttft_ms = 0;
  e.input_tokens = 5;
  metrics_record::record_event(reg, e);
  otel_record::record_event(inst, e);
  // Outcome is a label of the request counter alone. The next two events therefore move to another
  // request series but stay in the same token and duration series.
  e.outcome = core::Outcome::kApprovalTimeout;
  e.duration_ms = 0;
  e.ttft_ms = -1;
  metrics_record::record_event(reg, e);
  otel_record::record_event(inst, e);
  e.duration_ms = -4;  // not recorded anywhere
  metrics_record::record_event(reg, e);
  otel_record::record_event(inst, e);

  EXPECT_EQ(counter(reg, "quillbeck_requests_total", {"anthropic", "claude", "success"}), 1u);
  EXPECT_EQ(counter(reg, "quillbeck_requests_total", {"anthropic", "claude", "approval_timeout"}),
            2u);
  // The input count of 5 is never reset between the three events, so 3 × 5 = 15.
  EXPECT_EQ(counter(reg, "quillbeck_input_tokens_total", {"anthropic", "claude"}), 15u);
  auto dur = hist(reg, "quillbeck_request_duration_ms", {"anthropic", "claude"});
  // Durations 2500 and 0 are recorded and -4 is dropped, which gives two observations. Zero is a
  // valid duration, unlike a zero token count.
  EXPECT_EQ(dur.count, 2u);
  EXPECT_EQ(dur.sum, 2500);
  auto ttft = hist(reg, "quillbeck_ttft_ms", {"anthropic", "claude"});
  // Time to first token is 0 for the first event and -1 for the other two, so one observation
  // remains.
  EXPECT_EQ(ttft.count, 1u);

  auto od = hist(meter, "gen_ai.client.operation.duration", {"anthropic", "claude"});
  EXPECT_EQ(od.count, 2u);
  // Telemetry durations are in seconds: 2500 / 1000 + 0 / 1000 = 2.5.
  EXPECT_DOUBLE_EQ(od.sum, 2.5);
  auto in = hist(meter, "gen_ai.client.token.usage", {"anthropic", "claude", "input"});
  EXPECT_EQ(in.count, 3u);
  EXPECT_EQ(in.sum, 15);
  EXPECT_EQ(hist(meter, "gen_ai.client.token.usage", {"anthropic", "claude", "output"}).count, 0u);
  // Only the two telemetry instruments exist: no cost, outcome or time to first token.
  auto snap = meter.snapshot();
  // Stops the test on a wrong size, since the checks below index into the snapshot. The duration
  // family is expected first although create() registers token usage first; that matches order by
  // name.
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].info.unit, "s");
  EXPECT_EQ(snap[0].info.description, "Duration of GenAI client operations.");
  EXPECT_EQ(snap[1].info.unit, "{token}");
  EXPECT_EQ(snap[1].info.scope, "quillbeck.audit");
  EXPECT_EQ(snap[1].label_names,
            (std::vector<std::string>{"gen_ai.system", "gen_ai.request.model", "gen_ai.token.type"}));
}

// The provider name is used by no other test here, so a zero count in the shared meter provider
// can't be disturbed by their events.
TEST(MetricsRecordTest, InstrumentsWithoutAProviderRecordNothingAnywhere) {
  auto e = event();
  e.provider = "no-provider-test";
  e.input_tokens = 5;
  e.duration_ms = 10;
  auto usage = [](metrics::MetricsRegistry& reg) {
    return hist(reg, "gen_ai.client.token.usage", {"no-provider-test", "unknown", "input"}).count;
  };
  auto duration = [](metrics::MetricsRegistry& reg) {
    return hist(reg, "gen_ai.client.operation.duration", {"no-provider-test", "unknown"}).count;
  };
  auto none = otel_record::Instruments::create(nullptr);
  otel_record::record_event(none, e);
  // Not even into the process-wide provider, which is installed in this test binary.
  ASSERT_NE(metrics::meter_provider(), nullptr);
  EXPECT_EQ(usage(*metrics::meter_provider()), 0u);
  EXPECT_EQ(duration(*metrics::meter_provider()), 0u);
  // The same event through instruments of a provider is recorded, as the checks above would see.
  metrics::MetricsRegistry meter;
  // The temporary instruments live until the call ends, and the families they point to belong to
  // `meter`, which outlives them.
  otel_record::record_event(otel_record::Instruments::create(&meter), e);
  EXPECT_EQ(usage(meter), 1u);
  EXPECT_EQ(duration(meter), 1u);
}

TEST(MetricsRecordTest, GlobalRecordersAreUsed) {
  auto e = event();
  e.provider = "global-test";
  e.input_tokens = 3;
  auto requests = [] {
    return counter(*metrics::metrics_recorder(), "quillbeck_requests_total",
                   {"global-test", "unknown", "success"});
  };
  auto usage = [] {
    return hist(*metrics::meter_provider(), "gen_ai.client.token.usage",
                {"global-test", "unknown", "input"})
        .count;
  };
  // Compares against counts taken beforehand, because the process-wide registries keep what was
  // recorded earlier.
  const auto requests_before = requests();
  const auto usage_before = usage();
  metrics_record::record_event(e);
  otel_record::record_event(e);
  EXPECT_EQ(requests(), requests_before + 1);
  EXPECT_EQ(usage(), usage_before + 1);
  auto text = metrics::metrics_recorder()->render_prometheus();
  // The searched text stops at the space before the value, so the check doesn't depend on how many
  // events were counted.
  EXPECT_NE(text.find("quillbeck_requests_total{provider=\"global-test\",model=\"unknown\","
                      "outcome=\"success\"} "),
            std::string::npos)
      << text;
}

// The process-wide paths keep the series of the last provider and model: rows that switch
// between pairs and outcomes each land in their own series, and a series is made only when a
// value goes to it.
TEST(MetricsRecordTest, GlobalRecorderKeepsEachPairApart) {
  auto& reg = *metrics::metrics_recorder();
  struct Row {
    const char* provider;
    std::optional<std::string> model;
    core::Outcome outcome;
    std::optional<std::int64_t> input;
  };
  // The rows leave pairs-a/m1 for m2 and come back, then change only the provider, then drop the
  // model. A cache that compared just one half of the pair, or kept old series after a switch,
  // would add to the wrong series.
  const Row rows[] = {
      {"pairs-a", "m1", core::Outcome::kSuccess, 5},
      {"pairs-a", "m1", core::Outcome::kClientCancelled, std::nullopt},
      {"pairs-a", "m2", core::Outcome::kSuccess, 7},
      {"pairs-a", "m1", core::Outcome::kSuccess, 1},
      {"pairs-b", "m1", core::Outcome::kSuccess, std::nullopt},
      {"pairs-a", std::nullopt, core::Outcome::kUpstreamError, 2},
  };
  for (const auto& r : rows) {
    auto e = event();
    e.provider = r.provider;
    e.model = r.model;
    e.outcome = r.outcome;
    e.input_tokens = r.input;
    e.duration_ms = 100;
    metrics_record::record_event(e);
    otel_record::record_event(e);
  }
  const char* const kRequests = "quillbeck_requests_total";
  EXPECT_EQ(counter(reg, kRequests, {"pairs-a", "m1", "success"}), 2u);
  EXPECT_EQ(counter(reg, kRequests, {"pairs-a", "m1", "client_cancelled"}), 1u);
  EXPECT_EQ(counter(reg, kRequests, {"pairs-a", "m2", "success"}), 1u);
  EXPECT_EQ(counter(reg, kRequests, {"pairs-b", "m1", "success"}), 1u);
  EXPECT_EQ(counter(reg, kRequests, {"pairs-a", "unknown", "upstream_error"}), 1u);
  // The m1 rows carry 5, nothing and 1, so the sum is 6; the 7 belongs to m2.
  EXPECT_EQ(counter(reg, "quillbeck_input_tokens_total", {"pairs-a", "m1"}), 6u);
  EXPECT_EQ(counter(reg, "quillbeck_input_tokens_total", {"pairs-a", "m2"}), 7u);
  EXPECT_EQ(counter(reg, "quillbeck_input_tokens_total", {"pairs-a", "unknown"}), 2u);
  // Three pairs-a/m1 rows at the estimate of 150 give 450. The cancelled row counts too, as cost
  // doesn't depend on outcome.
  EXPECT_EQ(counter(reg, "quillbeck_cost_cents_total", {"pairs-a", "m1"}), 450u);
  std::vector<metrics::FamilySnapshot> keep;
  // Checks for nullptr rather than zero, since a series created too early would also read as zero.
  EXPECT_EQ(find_series(reg, "quillbeck_input_tokens_total", {"pairs-b", "m1"}, keep), nullptr);
  EXPECT_EQ(find_series(reg, "quillbeck_ttft_ms", {"pairs-a", "m1"}, keep), nullptr);
  // The same for the telemetry histograms.
  auto& meter = *metrics::meter_provider();
  const char* const kUsage = "gen_ai.client.token.usage";
  // The cancelled row has no tokens and so adds no usage observation, leaving two; it does have a
  // duration, which is why the duration count below is three.
  EXPECT_EQ(hist(meter, kUsage, {"pairs-a", "m1", "input"}).count, 2u);
  EXPECT_EQ(hist(meter, kUsage, {"pairs-a", "m1", "input"}).sum, 6.0);
  EXPECT_EQ(hist(meter, kUsage, {"pairs-a", "m2", "input"}).sum, 7.0);
  EXPECT_EQ(hist(meter, kUsage, {"pairs-a", "unknown", "input"}).sum, 2.0);
  EXPECT_EQ(hist(meter, "gen_ai.client.operation.duration", {"pairs-a", "m1"}).count, 3u);
  EXPECT_EQ(hist(meter, "gen_ai.client.operation.duration", {"pairs-b", "m1"}).count, 1u);
  EXPECT_EQ(find_series(meter, kUsage, {"pairs-b", "m1", "input"}, keep), nullptr);
}

}  // namespace
}  // namespace quillbeck::audit
