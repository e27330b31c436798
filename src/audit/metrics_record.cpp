#include "audit/metrics_record.hpp"

#include <array>
#include <string>
#include <string_view>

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

// Where one row's values go: each series found through its family at every call, or through a
// cache of one provider and model's series.
template <class Lookup>
void record_with(const core::AuditEvent& e, Lookup&& lookup) {
  if (e.input_tokens && *e.input_tokens > 0) {
    lookup.input_tokens().add(static_cast<std::uint64_t>(*e.input_tokens));
  }
  if (e.output_tokens && *e.output_tokens > 0) {
    lookup.output_tokens().add(static_cast<std::uint64_t>(*e.output_tokens));
  }
  const std::int64_t cost = e.actual_cost_cents ? *e.actual_cost_cents : e.estimated_cost_cents;
  if (cost > 0) lookup.cost_cents().add(static_cast<std::uint64_t>(cost));
  if (e.duration_ms && *e.duration_ms >= 0) {
    lookup.duration_ms().record(static_cast<double>(*e.duration_ms));
  }
  if (e.ttft_ms && *e.ttft_ms >= 0) lookup.ttft_ms().record(static_cast<double>(*e.ttft_ms));
}

std::string_view model_label(const core::AuditEvent& e) {
  return e.model ? std::string_view(*e.model) : "unknown";
}

// Each series looked up in its family.
struct DirectLookup {
  const Families& f;
  std::string_view provider, model;
  metrics::Counter& input_tokens() { return f.input_tokens->counter({provider, model}); }
  metrics::Counter& output_tokens() { return f.output_tokens->counter({provider, model}); }
  metrics::Counter& cost_cents() { return f.cost_cents->counter({provider, model}); }
  metrics::Histogram& duration_ms() { return f.duration_ms->histogram({provider, model}); }
  metrics::Histogram& ttft_ms() { return f.ttft_ms->histogram({provider, model}); }
};

void record(const Families& f, const core::AuditEvent& e) {
  DirectLookup lookup{f, e.provider, model_label(e)};
  f.requests->counter({lookup.provider, lookup.model, core::to_string(e.outcome)}).add(1);
  record_with(e, lookup);
}

// The series of one provider and model, each found at its first use (a lookup creates the
// series, which then shows in the exposition, so none is made before a value goes to it) and
// kept: the audit writer records every row, and rows mostly repeat the last pair. Series live
// as long as their registry, and a label set keeps the series it got (its own, or the overflow
// one once the family is full) for good, so a kept reference never goes stale.
class PairSeries {
 public:
  static constexpr std::size_t kOutcomes = core::EnumTexts<core::Outcome>::kTexts.size();

  // Makes this the cache of `provider` and `model` of `families`' registry.
  void select(const Families& families, std::string_view provider, std::string_view model) {
    if (families_ == &families && provider_ == provider && model_ == model) return;
    *this = PairSeries{};
    families_ = &families;
    provider_.assign(provider);
    model_.assign(model);
  }

  metrics::Counter& requests(core::Outcome outcome) {
    const auto i = static_cast<std::size_t>(outcome);
    if (i >= kOutcomes) {  // not a named outcome: looked up each time
      return families_->requests->counter({provider_, model_, core::to_string(outcome)});
    }
    return get(requests_[i], *families_->requests, core::to_string(outcome));
  }
  metrics::Counter& input_tokens() { return get(input_tokens_, *families_->input_tokens); }
  metrics::Counter& output_tokens() { return get(output_tokens_, *families_->output_tokens); }
  metrics::Counter& cost_cents() { return get(cost_cents_, *families_->cost_cents); }
  metrics::Histogram& duration_ms() { return get(duration_ms_, *families_->duration_ms); }
  metrics::Histogram& ttft_ms() { return get(ttft_ms_, *families_->ttft_ms); }

 private:
  metrics::Counter& get(metrics::Counter*& slot, metrics::MetricFamily& family,
                     std::string_view outcome = {}) {
    if (slot == nullptr) {
      slot = outcome.empty() ? &family.counter({provider_, model_})
                             : &family.counter({provider_, model_, outcome});
    }
    return *slot;
  }
  metrics::Histogram& get(metrics::Histogram*& slot, metrics::MetricFamily& family) {
    if (slot == nullptr) slot = &family.histogram({provider_, model_});
    return *slot;
  }

  const Families* families_ = nullptr;
  std::string provider_, model_;
  std::array<metrics::Counter*, kOutcomes> requests_{};
  metrics::Counter* input_tokens_ = nullptr;
  metrics::Counter* output_tokens_ = nullptr;
  metrics::Counter* cost_cents_ = nullptr;
  metrics::Histogram* duration_ms_ = nullptr;
  metrics::Histogram* ttft_ms_ = nullptr;
};

}  // namespace

void record_event(const core::AuditEvent& event) {
  metrics::MetricsRegistry* reg = metrics::metrics_recorder();
  if (!reg) return;
  // The recorder is installed once for the life of the process, so its families are too.
  static const Families families = families_of(*reg);
  // One cache per thread: the writer's rows are recorded on whichever blocking-pool thread
  // commits them.
  thread_local PairSeries series;
  series.select(families, event.provider, model_label(event));
  series.requests(event.outcome).add(1);
  record_with(event, series);
}

void record_event(metrics::MetricsRegistry& registry, const core::AuditEvent& event) {
  record(families_of(registry), event);
}

}  // namespace quillbeck::audit::metrics_record
