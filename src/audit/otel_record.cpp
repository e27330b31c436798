#include "audit/otel_record.hpp"

namespace quillbeck::audit::otel_record {

Instruments Instruments::create(metrics::MetricsRegistry* provider) {
  if (!provider) return {};
  metrics::MetricInfo usage;
  usage.unit = "{token}";
  usage.description = "Number of tokens used per GenAI request, by token type.";
  usage.scope = "quillbeck.audit";
  usage.integer_values = true;
  usage.bucket_bounds = metrics::default_telemetry_bounds();
  metrics::MetricInfo duration;
  duration.unit = "s";
  duration.description = "Duration of GenAI client operations.";
  duration.scope = "quillbeck.audit";
  duration.bucket_bounds = metrics::default_telemetry_bounds();
  return Instruments{
      &provider->histogram("gen_ai.client.token.usage",
                           {"gen_ai.system", "gen_ai.request.model", "gen_ai.token.type"},
                           std::move(usage)),
      &provider->histogram("gen_ai.client.operation.duration",
                           {"gen_ai.system", "gen_ai.request.model"}, std::move(duration)),
  };
}

const Instruments& Instruments::global() {
  static const Instruments instruments = create(metrics::meter_provider());
  return instruments;
}

void record_event(const core::AuditEvent& event) { record_event(Instruments::global(), event); }

void record_event(const Instruments& in, const core::AuditEvent& e) {
  if (!in.token_usage || !in.operation_duration) return;
  const std::string_view system = e.provider;
  const std::string_view model = e.model ? std::string_view(*e.model) : "unknown";
  if (e.input_tokens && *e.input_tokens > 0) {
    in.token_usage->histogram({system, model, "input"}).record(static_cast<double>(*e.input_tokens));
  }
  if (e.output_tokens && *e.output_tokens > 0) {
    in.token_usage->histogram({system, model, "output"})
        .record(static_cast<double>(*e.output_tokens));
  }
  if (e.duration_ms && *e.duration_ms >= 0) {
    in.operation_duration->histogram({system, model})
        .record(static_cast<double>(*e.duration_ms) / 1000.0);
  }
}

}  // namespace quillbeck::audit::otel_record
