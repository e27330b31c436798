/*
 * Collects counters and histograms in memory and renders them as Prometheus text. A registry finds
 * or creates a family by name, and a family finds or creates a series by its label values; callers
 * then record into the counter or histogram they get back. Families and series are held by unique
 * pointers and not removed here, so those references stay good as long as the registry does.
 * Readers take a snapshot first and format it without the locks. Two process-wide slots each
 * accept one registry.
 */
#include "metrics/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "core/log.hpp"

namespace quillbeck::metrics {
namespace {

// Log-spaced bins with ratio kGamma keep every quantile estimate within about 1% of a value
// actually recorded, in bounded memory (about 115 bins per factor of ten).
constexpr double kGamma = 1.02;
const double kLogGamma = std::log(kGamma);

// Bin i covers values above 1.02^(i-1) up to 1.02^i, so 1 falls in bin 0 and smaller values in
// negative bins. 100 gives 232.55, rounded up to bin 233. v must be positive and finite.
int bin_of(double v) { return static_cast<int>(std::ceil(std::log(v) / kLogGamma)); }
// The point whose relative distance to both ends of the bin is the same, 0.02 / 2.02 or about
// 0.99%. Bin 233 yields about 99.89.
double bin_value(int i) { return 2.0 * std::pow(kGamma, i) / (kGamma + 1.0); }

// The length prefix keeps different label sets apart: "a","bc" gives "1:a2:bc" and "ab","c" gives
// "2:ab1:c". Values beyond n are ignored and missing ones count as empty, so "x" alone with n = 2
// gives "1:x0:".
std::string series_key(std::initializer_list<std::string_view> values, std::size_t n) {
  std::size_t len = 0;
  for (auto v : values) len += v.size() + 8;
  std::string key;
  key.reserve(len + 2 * n);
  std::size_t i = 0;
  for (auto v : values) {
    if (i++ == n) break;
    fmt::format_to(std::back_inserter(key), "{}:", v.size());
    key += v;
  }
  for (; i < n; ++i) key += "0:";
  return key;
}

// The Prometheus text format spells the special values this way, while fmt would write nan and
// inf. Other values get the shortest form that reads back as the same double.
std::string format_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Writes nothing, not even braces, when there are no labels. extra_value goes out unescaped, so
// callers pass text that needs no escaping, such as a formatted quantile.
void write_labels(std::string& out, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, std::string_view extra_name = {},
                  std::string_view extra_value = {}) {
  if (names.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!first) out += ',';
    first = false;
    out += names[i];
    out += "=\"";
    out += escape_label_value(i < values.size() ? values[i] : std::string());
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    out += extra_value;
    out += '"';
  }
  out += '}';
}

// Holds one registry for the rest of the process. keep owns it and ptr is a copy that readers load
// without the mutex; since keep is not replaced once set, a loaded pointer does not go stale. A
// null registry is refused and leaves the slot free.
struct Installed {
  std::mutex mu;  // guards keep
  std::shared_ptr<MetricsRegistry> keep;
  std::atomic<MetricsRegistry*> ptr{nullptr};

  bool install(std::shared_ptr<MetricsRegistry> r) {
    if (!r) return false;
    std::lock_guard lock(mu);
    if (keep) return false;
    keep = std::move(r);
    // Pairs with the acquire load in the getters: a thread that sees the pointer also sees the
    // finished registry behind it.
    ptr.store(keep.get(), std::memory_order_release);
    return true;
  }
};

Installed& recorder_slot() {
  static Installed* slot = new Installed();  // never destroyed: recording may run at exit
  return *slot;
}
// A slot of its own, so the meter provider can be installed independently of the recorder.
Installed& meter_slot() {
  static Installed* slot = new Installed();
  return *slot;
}

}  // namespace

const std::vector<double>& default_telemetry_bounds() {
  // Must stay ascending for the binary search in Histogram::record(). These 15 bounds make 16
  // buckets, the last for values above 10000.
  static const std::vector<double> bounds = {0,   5,   10,   25,   50,   75,   100,  250,
                                             500, 750, 1000, 2500, 5000, 7500, 10000};
  return bounds;
}

const std::vector<double>& summary_quantiles() {
  // Levels 0 and 1 are answered with the recorded minimum and maximum; those between are estimates
  // from the bins.
  static const std::vector<double> q = {0, 0.5, 0.9, 0.95, 0.99, 0.999, 1};
  return q;
}

// A bare quote or line break would end the label value early, and a bare backslash would be read
// as the start of an escape.
std::string escape_label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

void Histogram::record(double v) {
  // A single NaN would turn the sum into NaN for good and has no place in the ordering of bins and
  // buckets.
  if (std::isnan(v)) return;
  std::lock_guard lock(mu_);
  if (count_ == 0) {
    min_ = max_ = v;
  } else {
    min_ = std::min(min_, v);
    max_ = std::max(max_, v);
  }
  ++count_;
  sum_ += v;
  // Logarithms need positive finite input, so the other values are kept apart: +Inf under the
  // largest int, far above the roughly 35,800 that the largest finite double reaches, and zero,
  // negatives and -Inf as a plain count.
  if (v > 0 && std::isfinite(v)) {
    ++sketch_[bin_of(v)];
  } else if (v > 0) {
    ++sketch_[std::numeric_limits<int>::max()];
  } else {
    ++nonpositive_;
  }
  if (bounds_ && !bounds_->empty()) {
    // Allocated at the first recording, with one more bucket than bounds for values above the last
    // one.
    if (buckets_.empty()) buckets_.assign(bounds_->size() + 1, 0);
    // With bounds 0, 5, 10 the value 5 goes to index 1, 5.1 to index 2 and 11 to index 3.
    auto it = std::lower_bound(bounds_->begin(), bounds_->end(), v);  // bucket is (lo, hi]
    ++buckets_[static_cast<std::size_t>(it - bounds_->begin())];
  }
}

HistogramData Histogram::data(const std::vector<double>& levels) const {
  std::lock_guard lock(mu_);
  HistogramData d;
  d.count = count_;
  d.sum = sum_;
  d.min = min_;
  d.max = max_;
  if (bounds_ && !bounds_->empty()) {
    // A histogram without recordings still reports its full row of zero buckets.
    d.bucket_counts = buckets_.empty() ? std::vector<std::uint64_t>(bounds_->size() + 1, 0)
                                       : buckets_;
  }
  for (double q : levels) {
    // Stays NaN for each level while nothing has been recorded.
    double est = std::numeric_limits<double>::quiet_NaN();
    if (count_ > 0) {
      if (q <= 0) {
        est = min_;
      } else if (q >= 1) {
        est = max_;
      } else {
        // The estimate is the first bin whose running count passes this rank. For 0, 10, 20 and 40
        // at level 0.5 the rank is 1.5: the zero brings the count to 1, the bin of 10 to 2, and
        // the answer is about 10.04. The walk relies on sketch_ being in ascending order.
        const double rank = q * static_cast<double>(count_ - 1);
        std::uint64_t seen = nonpositive_;
        if (static_cast<double>(seen) > rank) {
          // Values at or below zero are not binned, so zero stands for them, or the maximum if
          // that is negative: -5 and -3 give -3.
          est = std::min(0.0, max_);
        } else {
          for (const auto& [bin, n] : sketch_) {
            seen += n;
            if (static_cast<double>(seen) > rank) {
              est = bin == std::numeric_limits<int>::max() ? max_ : bin_value(bin);
              break;
            }
          }
        }
        // A bin's midpoint can lie outside what was recorded. A lone 100 is estimated at about
        // 99.89 and moved back to 100.
        est = std::clamp(est, min_, max_);
      }
    }
    d.quantiles.emplace_back(q, est);
  }
  return d;
}

MetricFamily::MetricFamily(std::string name, MetricKind kind, std::vector<std::string> label_names,
                           MetricInfo info)
    : name_(std::move(name)),
      kind_(kind),
      label_names_(std::move(label_names)),
      info_(std::move(info)) {}

std::unique_ptr<MetricFamily::Series> MetricFamily::make_series(
    std::vector<std::string> label_values) const {
  auto s = std::make_unique<Series>();
  s->label_values = std::move(label_values);
  // Pads with empty strings or cuts to one value per label name, the same normalization
  // series_key() applies.
  s->label_values.resize(label_names_.size());
  if (kind_ == MetricKind::kCounter) {
    s->counter = std::make_unique<Counter>();
  } else {
    // The histogram keeps a pointer to this family's bounds, so the family must stay at its
    // address while its series exist.
    s->histogram = std::make_unique<Histogram>(&info_.bucket_bounds);
  }
  return s;
}

// Known label sets are found under the shared lock; creating one takes the exclusive lock. A full
// family sends each new label set to one shared overflow series, which bounds memory when label
// values are unbounded.
MetricFamily::Series& MetricFamily::series(std::initializer_list<std::string_view> label_values) {
  std::string key = series_key(label_values, label_names_.size());
  {
    std::shared_lock lock(mu_);
    auto it = series_.find(key);
    if (it != series_.end()) return *it->second;
    if (overflow_) return *overflow_;  // only created once the family is full
  }
  Series* overflow = nullptr;
  {
    std::unique_lock lock(mu_);
    // Another thread may have added the series between the two locks, so the lookup is repeated.
    if (auto it = series_.find(key); it != series_.end()) return *it->second;
    if (series_.size() < kMaxSeriesPerFamily) {
      std::vector<std::string> values;
      for (auto v : label_values) {
        if (values.size() == label_names_.size()) break;
        values.emplace_back(v);
      }
      auto& slot = series_[key];
      slot = make_series(std::move(values));
      return *slot;
    }
    if (overflow_) return *overflow_;
    overflow_ =
        make_series(std::vector<std::string>(label_names_.size(), std::string(kOverflowLabel)));
    overflow = overflow_.get();
  }
  // Reached just by the call that created the overflow series, so the warning appears once per
  // family, and it is logged after the lock is released.
  core::logger("quillbeck_core::metrics")
      ->warn("metric {} reached {} label sets; further ones are counted in one series labelled {}",
             name_, kMaxSeriesPerFamily, kOverflowLabel);
  return *overflow;
}

Counter& MetricFamily::counter(std::initializer_list<std::string_view> label_values) {
  auto& s = series(label_values);
  if (!s.counter) {  // a histogram family used as a counter: a programming error, kept harmless
    static Counter sink;
    return sink;
  }
  return *s.counter;
}

Histogram& MetricFamily::histogram(std::initializer_list<std::string_view> label_values) {
  auto& s = series(label_values);
  if (!s.histogram) {
    // Histogram families are the ones with histograms; for a counter family the value goes to a
    // shared sink without bounds that no snapshot reads.
    static Histogram sink(nullptr);
    return sink;
  }
  return *s.histogram;
}

FamilySnapshot MetricFamily::snapshot() const {
  FamilySnapshot f{name_, kind_, info_, label_names_, {}};
  // The shared lock keeps series from being added during the copy, but holders of a reference can
  // go on recording, so values of different series may come from slightly different moments.
  std::shared_lock lock(mu_);
  f.series.reserve(series_.size() + 1);
  auto take = [&f](const Series& s) {
    SeriesSnapshot ss;
    ss.label_values = s.label_values;
    if (s.counter) ss.counter = s.counter->value();
    if (s.histogram) ss.histogram = s.histogram->data(summary_quantiles());
    f.series.push_back(std::move(ss));
  };
  for (const auto& [key, s] : series_) take(*s);
  if (overflow_) take(*overflow_);
  // Sorting works on the copy, so it need not hold up threads that create series. It gives the
  // output an order independent of the map's.
  lock.unlock();
  std::sort(f.series.begin(), f.series.end(),
            [](const SeriesSnapshot& a, const SeriesSnapshot& b) {
              return a.label_values < b.label_values;
            });
  return f;
}

// The first call for a name fixes its kind, labels and info; later calls get that family back and
// their other arguments are ignored.
MetricFamily& MetricsRegistry::family(std::string_view name, MetricKind kind,
                                      std::vector<std::string> labels, MetricInfo info) {
  {
    std::shared_lock lock(mu_);
    auto it = families_.find(name);
    if (it != families_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  auto it = families_.find(name);
  if (it != families_.end()) return *it->second;
  auto f = std::make_unique<MetricFamily>(std::string(name), kind, std::move(labels),
                                          std::move(info));
  // Taken before the move below: the unique pointer changes hands, the family itself stays where
  // it is.
  auto& ref = *f;
  families_.emplace(std::string(name), std::move(f));
  return ref;
}

MetricFamily& MetricsRegistry::counter(std::string_view name, std::vector<std::string> labels,
                                       MetricInfo info) {
  return family(name, MetricKind::kCounter, std::move(labels), std::move(info));
}

MetricFamily& MetricsRegistry::histogram(std::string_view name, std::vector<std::string> labels,
                                         MetricInfo info) {
  return family(name, MetricKind::kHistogram, std::move(labels), std::move(info));
}

std::vector<FamilySnapshot> MetricsRegistry::snapshot() const {
  // The registry's lock covers just the collecting of pointers, so registering a family does not
  // wait while the others are copied.
  std::vector<const MetricFamily*> families;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, f] : families_) families.push_back(f.get());
  }
  std::vector<FamilySnapshot> out;
  out.reserve(families.size());
  for (const auto* f : families) out.push_back(f->snapshot());
  return out;
}

std::string MetricsRegistry::render_prometheus() const {
  std::string out;
  for (const auto& f : snapshot()) {
    // A family without series is left out entirely, so no lone TYPE line appears.
    if (f.series.empty()) continue;
    out += "# TYPE ";
    out += f.name;
    // Histograms are published as summaries: a line for each quantile, then _sum and _count. Their
    // bucket counts are not part of this text.
    out += f.kind == MetricKind::kCounter ? " counter\n" : " summary\n";
    for (const auto& s : f.series) {
      if (f.kind == MetricKind::kCounter) {
        out += f.name;
        write_labels(out, f.label_names, s.label_values);
        out += ' ';
        out += std::to_string(s.counter);
        out += '\n';
        continue;
      }
      for (const auto& [q, v] : s.histogram.quantiles) {
        out += f.name;
        write_labels(out, f.label_names, s.label_values, "quantile", format_number(q));
        out += ' ';
        out += format_number(v);
        out += '\n';
      }
      out += f.name;
      out += "_sum";
      write_labels(out, f.label_names, s.label_values);
      out += ' ';
      out += format_number(s.histogram.sum);
      out += '\n';
      out += f.name;
      out += "_count";
      write_labels(out, f.label_names, s.label_values);
      out += ' ';
      out += std::to_string(s.histogram.count);
      out += '\n';
    }
  }
  return out;
}

// True for the first non-null registry; later calls return false and leave the installed one in
// place.
bool install_metrics_recorder(std::shared_ptr<MetricsRegistry> registry) {
  return recorder_slot().install(std::move(registry));
}
// Null until a registry is installed, so callers must check. It takes no lock, which keeps it
// cheap on recording paths.
MetricsRegistry* metrics_recorder() noexcept {
  return recorder_slot().ptr.load(std::memory_order_acquire);
}
bool install_meter_provider(std::shared_ptr<MetricsRegistry> registry) {
  return meter_slot().install(std::move(registry));
}
// Reads the meter slot alone, so it can be null while metrics_recorder() is not.
MetricsRegistry* meter_provider() noexcept {
  return meter_slot().ptr.load(std::memory_order_acquire);
}

}  // namespace quillbeck::metrics
