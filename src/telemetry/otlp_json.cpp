/*
 * Builds the JSON body of a metrics export from registry snapshots without keeping any state.
 * `encode` groups the families by scope and calls `metric` for each one that has series; `metric`
 * turns every series into a counter or histogram point and wraps the points in the matching
 * container. All points of one call carry the same two timestamps. `point_count` lets a caller
 * find out beforehand that there would be nothing to send.
 */
#include "telemetry/otlp_json.hpp"

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

namespace quillbeck::telemetry::otlp_json {

namespace {

using nlohmann::json;

constexpr int kCumulative = 2;  // AggregationTemporality.AGGREGATION_TEMPORALITY_CUMULATIVE

// Yields, for example, {"key": "service.name", "value": {"stringValue": "quillbeck"}}; label
// values take this form too, even when they look like numbers.
json string_attribute(const std::string& key, const std::string& value) {
  return json{{"key", key}, {"value", json{{"stringValue", value}}}};
}

json attributes(const metrics::FamilySnapshot& f, const metrics::SeriesSnapshot& s) {
  json out = json::array();
  for (std::size_t i = 0; i < f.label_names.size(); ++i) {
    // Names drive the loop: a missing value becomes an empty string, so every point of a family
    // has the same set of keys, and surplus values are ignored.
    out.push_back(string_attribute(f.label_names[i],
                                   i < s.label_values.size() ? s.label_values[i] : std::string()));
  }
  return out;
}

// Doubles that JSON cannot carry (inf, NaN) are left out; every field written here is optional.
void set_double(json& point, const char* key, double v) {
  if (std::isfinite(v)) point[key] = v;
}

json histogram_point(const metrics::FamilySnapshot& f, const metrics::SeriesSnapshot& s,
                     const ExportTimes& t) {
  const auto& h = s.histogram;
  json p{{"attributes", attributes(f, s)},
         {"startTimeUnixNano", std::to_string(t.start_unix_nano)},
         {"timeUnixNano", std::to_string(t.now_unix_nano)},
         {"count", std::to_string(h.count)}};
  set_double(p, "sum", h.sum);
  // With no observations there is no smallest or largest value, so both are left out instead of
  // sending placeholders.
  if (h.count > 0) {
    set_double(p, "min", h.min);
    set_double(p, "max", h.max);
  }
  const auto& bounds = f.info.bucket_bounds;
  // N bounds split the range into N + 1 buckets, so bounds 5 and 10 need three counts. Both arrays
  // are written or neither, since one without the other, or of the wrong length, could not be
  // read.
  if (!bounds.empty() && h.bucket_counts.size() == bounds.size() + 1) {
    json counts = json::array();
    for (auto c : h.bucket_counts) counts.push_back(std::to_string(c));
    p["bucketCounts"] = std::move(counts);
    p["explicitBounds"] = bounds;
  }
  return p;
}

json counter_point(const metrics::FamilySnapshot& f, const metrics::SeriesSnapshot& s,
                   const ExportTimes& t) {
  return json{{"attributes", attributes(f, s)},
              {"startTimeUnixNano", std::to_string(t.start_unix_nano)},
              {"timeUnixNano", std::to_string(t.now_unix_nano)},
              {"asInt", std::to_string(s.counter)}};
}

json metric(const metrics::FamilySnapshot& f, const ExportTimes& t) {
  json m{{"name", f.name}};
  if (!f.info.description.empty()) m["description"] = f.info.description;
  if (!f.info.unit.empty()) m["unit"] = f.info.unit;
  json points = json::array();
  for (const auto& s : f.series) {
    // Everything that is not a counter is treated as a histogram, both here and in the choice of
    // container below. The two tests must agree, so a new kind has to be added to both.
    points.push_back(f.kind == metrics::MetricKind::kCounter ? counter_point(f, s, t)
                                                             : histogram_point(f, s, t));
  }
  if (f.kind == metrics::MetricKind::kCounter) {
    m["sum"] = json{{"dataPoints", std::move(points)},
                    {"aggregationTemporality", kCumulative},
                    {"isMonotonic", true}};
  } else {
    m["histogram"] =
        json{{"dataPoints", std::move(points)}, {"aggregationTemporality", kCumulative}};
  }
  return m;
}

}  // namespace

// Counts series, the same thing `encode` uses to skip a family, so zero here means a request
// without any scopes.
std::size_t point_count(const std::vector<metrics::FamilySnapshot>& families) {
  std::size_t n = 0;
  for (const auto& f : families) n += f.series.size();
  return n;
}

std::string encode(const std::vector<metrics::FamilySnapshot>& families, const ExportTimes& times,
                   const std::string& service_name) {
  // Scopes in name order, metrics in the families' (name) order within each.
  std::map<std::string, json> scopes;
  for (const auto& f : families) {
    // Skipped before the map lookup, which would otherwise create a scope with no metrics in it.
    if (f.series.empty()) continue;
    auto& metrics = scopes[f.info.scope];
    // The map lookup creates a null value the first time a scope is seen; it becomes an array here
    // so that later families of the scope are appended.
    if (metrics.is_null()) metrics = json::array();
    metrics.push_back(metric(f, times));
  }
  json scope_metrics = json::array();
  for (auto& [name, metrics] : scopes) {
    json scope = json::object();
    // Families without a scope name share one entry whose scope is an empty object.
    if (!name.empty()) scope["name"] = name;
    scope_metrics.push_back(json{{"scope", std::move(scope)}, {"metrics", std::move(metrics)}});
  }
  // json::array is spelled out because a braced list alone may be taken for an object or a plain
  // value; a single element must still be an array.
  json resource{{"attributes", json::array({string_attribute("service.name", service_name)})}};
  json request{
      {"resourceMetrics", json::array({json{{"resource", std::move(resource)},
                                            {"scopeMetrics", std::move(scope_metrics)}}})}};
  // Label values come from outside and may hold bytes that are not UTF-8: they are replaced
  // rather than failing the whole export.
  return request.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace quillbeck::telemetry::otlp_json
