#include "audit/otel_record.hpp"

#include <string>
#include <string_view>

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

namespace {

// Where one row's values go: each series found through its instrument at every call, or through
// a cache of one system and model's series.
template <class Lookup>
void record_with(const core::AuditEvent& e, Lookup&& lookup) {
  if (e.input_tokens && *e.input_tokens > 0) {
    lookup.usage("input").record(static_cast<double>(*e.input_tokens));
  }
  if (e.output_tokens && *e.output_tokens > 0) {
    lookup.usage("output").record(static_cast<double>(*e.output_tokens));
  }
  if (e.duration_ms && *e.duration_ms >= 0) {
    lookup.duration().record(static_cast<double>(*e.duration_ms) / 1000.0);
  }
}

std::string_view model_label(const core::AuditEvent& e) {
  return e.model ? std::string_view(*e.model) : "unknown";
}

// Each series looked up in its instrument (a lookup formats the series' key).
struct DirectLookup {
  const Instruments& in;
  std::string_view system, model;
  metrics::Histogram& usage(std::string_view type) {
    return in.token_usage->histogram({system, model, type});
  }
  metrics::Histogram& duration() { return in.operation_duration->histogram({system, model}); }
};

// The series of one system and model of the global instruments, each found at its first use (a
// lookup creates the series, so none is made before a value goes to it) and kept: the audit
// writer records every row, and rows mostly repeat the last pair. Series live as long as their
// registry and a label set keeps the series it got, so a kept reference never goes stale.
class PairSeries {
 public:
  void select(const Instruments& in, std::string_view system, std::string_view model) {
    if (in_ == &in && system_ == system && model_ == model) return;
    *this = PairSeries{};
    in_ = &in;
    system_.assign(system);
    model_.assign(model);
  }
  metrics::Histogram& usage(std::string_view type) {
    metrics::Histogram*& slot = type == "input" ? input_ : output_;
    if (slot == nullptr) slot = &in_->token_usage->histogram({system_, model_, type});
    return *slot;
  }
  metrics::Histogram& duration() {
    if (duration_ == nullptr) duration_ = &in_->operation_duration->histogram({system_, model_});
    return *duration_;
  }

 private:
  const Instruments* in_ = nullptr;
  std::string system_, model_;
  metrics::Histogram* input_ = nullptr;
  metrics::Histogram* output_ = nullptr;
  metrics::Histogram* duration_ = nullptr;
};

}  // namespace

void record_event(const core::AuditEvent& event) {
  const Instruments& in = Instruments::global();  // built once: the cache may keep its address
  if (!in.token_usage || !in.operation_duration) return;
  // One cache per thread: the writer's rows are recorded on whichever blocking-pool thread
  // commits them.
  thread_local PairSeries series;
  series.select(in, event.provider, model_label(event));
  record_with(event, series);
}

void record_event(const Instruments& in, const core::AuditEvent& e) {
  if (!in.token_usage || !in.operation_duration) return;
  record_with(e, DirectLookup{in, e.provider, model_label(e)});
}

}  // namespace quillbeck::audit::otel_record
