#pragma once
// The first half of the service wiring: configuration, prices, tokenizer, store, audit writer,
// approval expirer, anomaly detector, payment events and reconciliation, caps and key-budget
// caps, policy engine, gateway, rate limits and the panel's secrets, built in that order.
//
// Everything built here is kept in one Services record for the length of the run; later steps
// clone the handles they hand to the listeners. Built and used on the wiring's task only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "anomaly/detector.hpp"
#include "audit/writer.hpp"
#include "config/handle.hpp"
#include "config/pricing_handle.hpp"
#include "config/schema.hpp"
#include "config/watcher.hpp"
#include "core/cancel.hpp"
#include "core/error_chain.hpp"
#include "daemon/task.hpp"
#include "gateway/state.hpp"
#include "gateway/watcher.hpp"
#include "policy/actor.hpp"
#include "policy/ratelimit.hpp"
#include "policy/watchers.hpp"
#include "reconcile/payment_events.hpp"
#include "store/pool.hpp"
#include "telemetry/metrics_endpoint.hpp"
#include "telemetry/otel_endpoint.hpp"
#include "tokenizer/tokenizer.hpp"

namespace quillbeck::daemon::wire {

inline constexpr const char* kWireTarget = "quillbeck_daemon::wire";

// The fixed file names of the data directory.
struct DataPaths {
  explicit DataPaths(const std::filesystem::path& dir);
  std::filesystem::path dir, config, pricing, db, caps, auth, gateway, ratelimits, bootstrap,
      labels, status, default_socket;
};

// What the environment gives the wiring; the process environment in the daemon.
struct WireEnv {
  config::EnvLookup lookup = config::process_env;
};

struct Services {
  Services(const std::filesystem::path& dir, WireEnv e) : paths(dir), env(std::move(e)) {}

  DataPaths paths;
  WireEnv env;
  // Cancelled when the run returns: ends the tasks that otherwise live as long as the runtime
  // (rate-limit and session pruning, retention, gateway probes, the policy actor).
  core::CancellationToken run_end;

  config::Config config;          // the run's own copy; every later step reads its settings here
  bool metrics_recorder = false;  // whether the Prometheus recorder is installed
  std::optional<telemetry::metrics_endpoint::RenderHandle> metrics_render;  // when it is
  // The OTLP exporter's reader, when one runs; it stops, unflushed, with the services.
  std::shared_ptr<telemetry::otel_endpoint::MeterProvider> meter_provider;
  std::optional<config::ConfigHandle> live_config;
  std::optional<config::ConfigWatcher> config_watcher;
  std::optional<config::PricingHandle> prices;
  std::optional<config::PricingWatcher> pricing_watcher;
  tokenizer::TokenizerHandle tokenizer;

  std::optional<store::Pool> pool;
  std::optional<audit::AuditWriterHandle> audit;
  std::optional<audit::WriterTask> audit_task;
  core::CancellationToken expirer_stop;
  JoinableTask expirer = JoinableTask::finished();
  std::shared_ptr<anomaly::AnomalyDetector> detector;

  std::string stripe_webhook_secret;
  std::optional<reconcile::PaymentEventSender> payment_events;
  core::CancellationToken reconcile_stop;
  JoinableTask reconcile = JoinableTask::finished();

  std::optional<policy::PolicyEngine> policy;
  std::optional<policy::CapsWatcher> caps_watcher;
  std::shared_ptr<gateway::GatewayState> gateway;
  std::optional<gateway::GatewayWatcher> gateway_watcher;
  std::shared_ptr<policy::RateLimiter> rate_limiter;
  std::optional<policy::RateLimitsWatcher> ratelimits_watcher;

  std::string session_secret;  // 32 bytes
  std::optional<std::string> bootstrap_token;
};

using StartupResult = core::Result<void, core::StartupError>;

// Steps 1 to 17, in order, into `s`. The first fatal error is returned with its context texts.
boost::asio::awaitable<StartupResult> build_services(Services& s,
                                                     std::optional<std::uint16_t> port_override);

// The report of a configuration error: the context, the error, and the reader's own text below
// it when the error carries one (an I/O or TOML error).
core::StartupError config_startup_error(const std::string& context, const config::ConfigError& e);

}  // namespace quillbeck::daemon::wire
