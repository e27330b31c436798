#pragma once
// MetricsRegistry: the process's labelled counters and histograms.
//
// Families are registered once by name with their label names; a series (one set of label
// values) is created at its first update and kept for the life of the registry. Label values can
// come from outside (a model name from an agent's request), so a family holds at most
// kMaxSeriesPerFamily series: updates of further label sets all go to one overflow series, whose
// every label value is kOverflowLabel, and the family logs that once. Updates do no
// I/O: a counter is one atomic add, a histogram one short lock. The registry renders the
// Prometheus text exposition (histograms as summaries) and hands a plain snapshot of its data to
// a telemetry exporter.
//
// Two registries are installed process-wide by the daemon wiring: the metrics recorder behind
// `/metrics` and the telemetry meter provider behind the OTLP exporter. While none is installed,
// the accessors return nullptr and recording code does nothing.
//
// Thread safety: every member is safe to call from any thread.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillbeck::metrics {

enum class MetricKind { kCounter, kHistogram };

inline constexpr std::size_t kMaxSeriesPerFamily = 10000;
inline constexpr std::string_view kOverflowLabel = "__overflow__";

// What a family is, beyond its values. `unit`, `description` and `scope` are carried to the
// telemetry exporter; the Prometheus rendering writes no help or unit lines.
struct MetricInfo {
  std::string unit;
  std::string description;
  std::string scope;            // instrumentation scope (meter name); empty for plain metrics
  bool integer_values = false;  // histogram of whole numbers (exported as integers)
  // Explicit bucket upper bounds, ascending, for exporters that want buckets. Empty means the
  // histogram keeps only its quantile sketch.
  std::vector<double> bucket_bounds;
};

// The default explicit bucket bounds of telemetry histograms.
const std::vector<double>& default_telemetry_bounds();

class Counter {
 public:
  void add(std::uint64_t v) noexcept { value_.fetch_add(v, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

struct HistogramData {
  std::uint64_t count = 0;
  double sum = 0;
  double min = 0;  // meaningful only when count > 0
  double max = 0;
  std::vector<std::uint64_t> bucket_counts;  // bounds.size() + 1 entries when bounds are set
  // Estimated quantiles for the requested levels, in the same order (relative error ~1%;
  // level 0 is the exact minimum and level 1 the exact maximum).
  std::vector<std::pair<double, double>> quantiles;
};

class Histogram {
 public:
  explicit Histogram(const std::vector<double>* bounds) : bounds_(bounds) {}
  void record(double v);
  HistogramData data(const std::vector<double>& quantile_levels) const;

 private:
  const std::vector<double>* bounds_;
  mutable std::mutex mu_;  // guards everything below
  std::uint64_t count_ = 0;
  double sum_ = 0;
  double min_ = 0;
  double max_ = 0;
  std::uint64_t nonpositive_ = 0;        // values <= 0 (sketched as 0)
  std::map<int, std::uint64_t> sketch_;  // log-spaced bins of positive values
  std::vector<std::uint64_t> buckets_;
};

struct SeriesSnapshot {
  std::vector<std::string> label_values;  // in the family's label order
  std::uint64_t counter = 0;              // counters
  HistogramData histogram;                // histograms
};

struct FamilySnapshot {
  std::string name;
  MetricKind kind;
  MetricInfo info;
  std::vector<std::string> label_names;
  std::vector<SeriesSnapshot> series;  // ordered by label values
};

// The quantile levels of summaries: 0, 0.5, 0.9, 0.95, 0.99, 0.999 and 1.
const std::vector<double>& summary_quantiles();

class MetricFamily {
 public:
  MetricFamily(std::string name, MetricKind kind, std::vector<std::string> label_names,
               MetricInfo info);

  const std::string& name() const noexcept { return name_; }
  MetricKind kind() const noexcept { return kind_; }
  const std::vector<std::string>& label_names() const noexcept { return label_names_; }

  // The series for these label values (as many as the family has label names; missing values
  // are empty texts, extra ones are ignored). References stay valid for the registry's life.
  Counter& counter(std::initializer_list<std::string_view> label_values);
  Histogram& histogram(std::initializer_list<std::string_view> label_values);

  FamilySnapshot snapshot() const;

 private:
  struct Series {
    std::vector<std::string> label_values;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Histogram> histogram;
  };
  Series& series(std::initializer_list<std::string_view> label_values);
  std::unique_ptr<Series> make_series(std::vector<std::string> label_values) const;

  std::string name_;
  MetricKind kind_;
  std::vector<std::string> label_names_;
  MetricInfo info_;
  mutable std::shared_mutex mu_;  // guards series_ and overflow_ (series are thread-safe)
  std::unordered_map<std::string, std::unique_ptr<Series>> series_;
  std::unique_ptr<Series> overflow_;  // created, and logged, at the first label set refused
};

class MetricsRegistry {
 public:
  // The family of that name, registered on first use. A later call with the same name returns
  // the first registration unchanged.
  MetricFamily& counter(std::string_view name, std::vector<std::string> label_names,
                        MetricInfo info = {});
  MetricFamily& histogram(std::string_view name, std::vector<std::string> label_names,
                          MetricInfo info = {});

  // The Prometheus text exposition of every family (counters as `counter`, histograms as
  // `summary` with `summary_quantiles()`), families ordered by name.
  std::string render_prometheus() const;

  // All families' data, for a telemetry exporter; families ordered by name.
  std::vector<FamilySnapshot> snapshot() const;

 private:
  MetricFamily& family(std::string_view name, MetricKind kind, std::vector<std::string> labels,
                       MetricInfo info);

  mutable std::shared_mutex mu_;  // guards families_
  std::map<std::string, std::unique_ptr<MetricFamily>, std::less<>> families_;
};

// Process-wide metrics recorder (Prometheus). Installing succeeds once; the installed registry
// lives until the process ends. Returns false when one is installed already.
bool install_metrics_recorder(std::shared_ptr<MetricsRegistry> registry);
MetricsRegistry* metrics_recorder() noexcept;

// Process-wide telemetry meter provider, with the same rules.
bool install_meter_provider(std::shared_ptr<MetricsRegistry> registry);
MetricsRegistry* meter_provider() noexcept;

// Escapes a Prometheus label value (backslash, double quote, line feed).
std::string escape_label_value(std::string_view v);

}  // namespace quillbeck::metrics
