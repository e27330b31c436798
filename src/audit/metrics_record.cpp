#include "audit/metrics_record.hpp"

namespace quillbeck::audit::metrics_record {
namespace {

struct Families {
  metrics::MetricFamily* requests;
  metrics::MetricFamily* input_tokens;
  metrics::MetricFamily* output_tokens;
  metrics::MetricFamily* cost_cents;
  metrics::MetricFamily* duration_ms;
  metrics::MetricFamily* ttft_ms;
};

Families families_of(metrics::MetricsRegistry& reg) {
  return Families{
      &reg.counter("quillbeck_requests_total", {"provider", "model", "outcome"}),
      &reg.counter("quillbeck_input_tokens_total", {"provider", "model"}),
      &reg.counter("quillbeck_output_tokens_total", {"provider", "model"}),
      &reg.counter("quillbeck_cost_cents_total", {"provider", "model"}),
      &reg.histogram("quillbeck_request_duration_ms", {"provider", "model"}),
      &reg.histogram("quillbeck_ttft_ms", {"provider", "model"}),
  };
}

void record(const Families& f, const core::AuditEvent& e) {
  const std::string_view provider = e.provider;
  const std::string_view model = e.model ? std::string_view(*e.model) : "unknown";
  f.requests->counter({provider, model, core::to_string(e.outcome)}).add(1);
  if (e.input_tokens && *e.input_tokens > 0) {
    f.input_tokens->counter({provider, model}).add(static_cast<std::uint64_t>(*e.input_tokens));
  }
  if (e.output_tokens && *e.output_tokens > 0) {
    f.output_tokens->counter({provider, model}).add(static_cast<std::uint64_t>(*e.output_tokens));
  }
  const std::int64_t cost = e.actual_cost_cents ? *e.actual_cost_cents : e.estimated_cost_cents;
  if (cost > 0) f.cost_cents->counter({provider, model}).add(static_cast<std::uint64_t>(cost));
  if (e.duration_ms && *e.duration_ms >= 0) {
    f.duration_ms->histogram({provider, model}).record(static_cast<double>(*e.duration_ms));
  }
  if (e.ttft_ms && *e.ttft_ms >= 0) {
    f.ttft_ms->histogram({provider, model}).record(static_cast<double>(*e.ttft_ms));
  }
}

}  // namespace

void record_event(const core::AuditEvent& event) {
  metrics::MetricsRegistry* reg = metrics::metrics_recorder();
  if (!reg) return;
  // The recorder is installed once for the life of the process, so its families are too.
  static const Families families = families_of(*reg);
  record(families, event);
}

void record_event(metrics::MetricsRegistry& registry, const core::AuditEvent& event) {
  record(families_of(registry), event);
}

}  // namespace quillbeck::audit::metrics_record
