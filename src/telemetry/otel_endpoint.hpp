#pragma once
// The OTLP/HTTP outlet: the process-wide telemetry meter provider with one periodic reader that
// posts the provider's metrics to a collector.
//
// The export URL is the configured text exactly (no "/v1/metrics" is appended). Exports are
// OTLP JSON (content type "application/json"), cumulative, with the resource attribute
// service.name = "quillbeck"; one goes out every 60 s, or every OTEL_METRIC_EXPORT_INTERVAL
// milliseconds when that variable holds a positive whole number, the first one interval after
// the start. A collection with no data points sends nothing. The standard variables
// OTEL_EXPORTER_OTLP_[METRICS_]HEADERS (extra request headers, "name=value" pairs separated by
// commas, values percent-decoded) and OTEL_EXPORTER_OTLP_[METRICS_]TIMEOUT (milliseconds, default
// 10000) are honoured.
//
// The reader runs on a thread of its own with its own event loop, so a collector that is down,
// slow or answers errors holds up nothing else: a failed export is logged (WARN at the first
// failure, DEBUG while failures go on, INFO once an export succeeds again) and the next one
// carries the cumulative values, so nothing is lost but the failed point in time. The provider
// is never flushed: values recorded after the last export are not sent.
//
// Thread safety: MeterProvider is created and destroyed by one owner; registry() is safe to
// use from any thread.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/schema.hpp"
#include "core/error_chain.hpp"
#include "core/result.hpp"
#include "metrics/registry.hpp"

namespace quillbeck::telemetry::otel_endpoint {

inline constexpr const char* kLogTarget = "quillbeck_telemetry::otel";
inline constexpr std::chrono::milliseconds kDefaultInterval{60000};
inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};

struct OtelSettings {
  std::string endpoint;  // the export URL, verbatim
  std::chrono::milliseconds interval = kDefaultInterval;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The exporter's settings for `endpoint` from the environment.
OtelSettings settings_from_env(std::string endpoint, const config::EnvLookup& env);

// `url` fit for a log line: user information and the query (where credentials for a collector
// tend to sit) are replaced by "[redacted]".
std::string endpoint_for_log(std::string_view url);

class MeterProvider {
 public:
  // Starts the periodic reader over `registry`. Fails when the URL does not parse (only http
  // and https, without user information) or the reader cannot be started.
  [[nodiscard]] static core::Result<std::unique_ptr<MeterProvider>, std::string> start(
      std::shared_ptr<metrics::MetricsRegistry> registry, OtelSettings settings);

  // Stops the reader (an export under way is cancelled) without a last export.
  ~MeterProvider();
  MeterProvider(const MeterProvider&) = delete;
  MeterProvider& operator=(const MeterProvider&) = delete;

  metrics::MetricsRegistry& registry() const;
  const OtelSettings& settings() const;

  struct State;

 private:
  explicit MeterProvider(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Builds the exporter for `endpoint`, starts its reader and installs its registry as the
// process-wide meter provider. Fails with "build OTLP metrics exporter" and the cause (a URL
// that does not parse, a provider installed already).
[[nodiscard]] core::Result<std::shared_ptr<MeterProvider>, core::StartupError> init_otel(
    const std::string& endpoint, const config::EnvLookup& env = config::process_env);

}  // namespace quillbeck::telemetry::otel_endpoint
