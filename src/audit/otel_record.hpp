#pragma once
// Telemetry recording of one spend event into the process-wide meter provider, called by the
// audit writer right after the Prometheus recording.
//
// Two histograms from the meter "quillbeck.audit": gen_ai.client.token.usage ({token}; attributes
// gen_ai.system, gen_ai.request.model, gen_ai.token.type = "input"/"output"; only counts > 0) and
// gen_ai.client.operation.duration (s; gen_ai.system, gen_ai.request.model; duration_ms / 1000
// when present and >= 0). Cost, outcome and time to first token are not sent. No I/O.
#include "core/event.hpp"
#include "metrics/registry.hpp"

namespace quillbeck::audit::otel_record {

struct Instruments {
  metrics::MetricFamily* token_usage = nullptr;  // null: no meter provider, a no-op
  metrics::MetricFamily* operation_duration = nullptr;

  // The instruments of `provider` (null gives no-op instruments).
  static Instruments create(metrics::MetricsRegistry* provider);
  // Built once, at the first call, from the meter provider installed at that moment; a provider
  // installed later is not picked up. Concurrent first calls build it once.
  static const Instruments& global();
};

// Records into the global instruments.
void record_event(const core::AuditEvent& event);
// Records into the given instruments.
void record_event(const Instruments& instruments, const core::AuditEvent& event);

}  // namespace quillbeck::audit::otel_record
