#pragma once
// The OTLP/HTTP JSON encoding of a metrics export: an ExportMetricsServiceRequest with one
// resource, one scope per instrumentation scope of the families, cumulative temporality.
//
// Counters become monotonic sums with integer points, histograms histograms with count, sum,
// min, max and, where the family has bucket bounds, explicit buckets. Series are points with the
// family's label names as attributes; families without series are left out. 64-bit integers are
// written as decimal strings and enumerations as numbers, as the OTLP JSON mapping asks.
#include <cstdint>
#include <string>
#include <vector>

#include "metrics/registry.hpp"

namespace quillbeck::telemetry::otlp_json {

inline constexpr const char* kServiceName = "quillbeck";

struct ExportTimes {
  std::uint64_t start_unix_nano = 0;  // start of the cumulative period
  std::uint64_t now_unix_nano = 0;    // the moment of collection
};

// Number of data points in `families`.
std::size_t point_count(const std::vector<metrics::FamilySnapshot>& families);

// The request body.
std::string encode(const std::vector<metrics::FamilySnapshot>& families, const ExportTimes& times,
                   const std::string& service_name = kServiceName);

}  // namespace quillbeck::telemetry::otlp_json
