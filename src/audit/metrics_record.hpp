#pragma once
// Prometheus recording of one spend event, called by the audit writer for every event once the
// commit that inserted its row has succeeded (a repeated request id, skipped by the insert, is
// not counted again).
//
// Metrics, labels in order: quillbeck_requests_total (provider, model, outcome) +1;
// quillbeck_input_tokens_total / quillbeck_output_tokens_total (provider, model) when > 0;
// quillbeck_cost_cents_total (provider, model): the actual cost when present, else the estimate,
// when > 0; quillbeck_request_duration_ms and quillbeck_ttft_ms histograms (provider, model)
// when present and >= 0. A missing model is labelled "unknown". No I/O; thread-safe.
#include "core/event.hpp"
#include "metrics/registry.hpp"

namespace quillbeck::audit::metrics_record {

// Records into the process-wide metrics recorder; nothing when none is installed.
void record_event(const core::AuditEvent& event);

// Records into the given registry.
void record_event(metrics::MetricsRegistry& registry, const core::AuditEvent& event);

}  // namespace quillbeck::audit::metrics_record
