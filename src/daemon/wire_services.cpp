/*
 * Builds the daemon's long-lived services into one shared Services object, stage by stage, and
 * stops at the first fatal error, returned with text saying what was being done. The order carries
 * the dependencies: configuration comes first, the store is opened and migrated before the tasks
 * that use its pool, and the policy engine runs before the caps watcher feeds it. Failures in
 * configuration, store, caps, keys, gateway, rate limits or secrets are fatal, while file
 * watchers, the metrics recorder and the telemetry exporter may be absent. Background loops
 * started here end through stop tokens in the same object.
 */
#include "daemon/wire_services.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "anomaly/baselines.hpp"
#include "auth/keys.hpp"
#include "auth/state.hpp"
#include "core/log.hpp"
#include "daemon/auth_init.hpp"
#include "daemon/auth_watcher.hpp"
#include "daemon/periodic.hpp"
#include "policy/caps_file.hpp"
#include "policy/ratelimits_file.hpp"
#include "reconcile/openai.hpp"
#include "reconcile/reconcile.hpp"
#include "store/migrations.hpp"

namespace quillbeck::daemon::wire {

namespace {

using core::Err;
using core::StartupError;

// Bound on the rows queued for the audit writer; once it is reached, a sender has to wait or give
// up.
constexpr std::size_t kAuditQueueCapacity = 4096;
// Longest pause between reconcile passes: far beyond any useful setting, short enough that the
// timer's arithmetic never overflows.
constexpr std::uint64_t kMaxReconcileIntervalSecs = 10ull * 365 * 86'400;

auto services_log() { return core::logger(kWireTarget); }

// Step 1: the configuration, then the port override.
StartupResult load_configuration(Services& s, std::optional<std::uint16_t> port_override,
                                 const WireEnv& env) {
  auto cfg = config::load_startup_config(s.paths.dir, env.lookup);
  if (!cfg) return Err(config_startup_error(cfg.error().context, cfg.error().error));
  s.config = std::move(*cfg);
  if (port_override) {
    // Written into s.config before start_live_handles copies it, so the live configuration starts
    // with the override too. Panel and proxy get the same number; with 0 each still binds a free
    // port of its own.
    s.config.listeners.panel.port = *port_override;
    s.config.listeners.proxy.port = *port_override;
    s.config.listeners.sdk_uds.path = s.paths.default_socket.string();
  }
  return core::Ok{};
}

// Steps 4 and 5: the live configuration and prices with their watchers (soft and silent).
void start_live_handles(Services& s, const WireEnv& env) {
  // The live handle has to exist before the watcher, which is given that handle to update. If the
  // watcher does not start, the daemon keeps running with the configuration read at start-up.
  s.live_config.emplace(s.config);
  if (auto w = config::ConfigWatcher::start(s.paths.config, *s.live_config,
                                            config::capture_env_overrides(env.lookup))) {
    s.config_watcher.emplace(std::move(*w));
  }
  config::PricingTable table = config::PricingTable::defaults();
  std::error_code ec;
  // The error_code overload keeps exists() from throwing; a path that cannot be queried counts as
  // absent. The built-in prices stand when the file is absent or does not load.
  if (std::filesystem::exists(s.paths.pricing, ec)) {
    if (auto loaded = config::PricingTable::load_from_path(s.paths.pricing)) table = *loaded;
  }
  s.prices.emplace(std::move(table));
  if (auto w = config::PricingWatcher::start(s.paths.pricing, *s.prices)) {
    s.pricing_watcher.emplace(std::move(*w));
  }
}

// Step 6: the store (its own error text, no context of ours).
boost::asio::awaitable<StartupResult> open_store(Services& s) {
  auto pool = store::open_pool(s.paths.db);
  if (!pool) co_return Err(StartupError(pool.error().message));
  s.pool.emplace(std::move(*pool));
  auto migrate = [pool = *s.pool] { return store::migrations::run_migrations(pool); };
  // Awaited, so that the audit writer, the expirer and every later stage find the migrated schema.
  // The closure holds its own copy of the pool.
  auto migrated = co_await s.pool->run(migrate);
  if (!migrated) co_return Err(StartupError(migrated.error().message));
  co_return core::Ok{};
}

// Steps 7 to 9: the audit writer, the approval expirer and the anomaly detector.
boost::asio::awaitable<void> start_store_tasks(Services& s,
                                               const boost::asio::any_io_executor& ex) {
  auto [task, handle] = audit::AuditWriter::spawn_with_redaction(ex, *s.pool, kAuditQueueCapacity,
                                                                 s.config.redaction);
  s.audit_task.emplace(std::move(task));
  // This is the sender that the proxy and SDK states copy. The writer ends only when all copies
  // are gone, so teardown ends those servers and resets this one before it joins audit_task.
  s.audit.emplace(std::move(handle));

  // The expirer has its own stop token instead of run_end, because teardown ends and joins it
  // while the audit writer still runs, and cancels run_end only as its last step.
  s.expirer = JoinableTask::spawn(
      ex, periodic::expirer_loop(*s.pool, periodic::kExpirerInterval, s.expirer_stop),
      periodic::kExpirerTarget, "expirer ended");

  s.detector =
      std::make_shared<anomaly::AnomalyDetector>(anomaly::AnomalyCfg::from_parts(s.config.anomaly));
  auto seed = [detector = s.detector, pool = *s.pool] {
    anomaly::baselines::load_and_seed(*detector, pool);
  };
  // Awaited, so that the detector has its stored baselines before the anomaly tick or the proxy,
  // both started later, can use it. The closure shares ownership of the detector while it runs.
  co_await s.pool->run(seed);
}

// Steps 10 and 11: the payment-event channel and the reconcile loop.
void start_reconciliation(Services& s, const boost::asio::any_io_executor& ex, const WireEnv& env) {
  // A missing secret is not fatal: it is logged and start-up goes on.
  s.stripe_webhook_secret = env.lookup("STRIPE_WEBHOOK_SECRET").value_or("");
  if (s.stripe_webhook_secret.empty()) {
    services_log()->info("stripe webhook: secret unset, will reject all events with 503");
  }
  // The two ends part here: the sender stays in Services, from where the SDK state copies it, and
  // the receiver moves into the Stripe reconciler. Payment events taken in by the SDK server thus
  // reach the reconcile loop.
  auto [sender, receiver] = reconcile::payment_event_channel(reconcile::kPaymentEventCapacity);
  s.payment_events.emplace(std::move(sender));

  namespace rc = reconcile;
  rc::ReconcilerList list;
  list.push_back(std::make_shared<rc::AnthropicReconciler>(rc::kAnthropicGrace));
  const std::string openai_key = env.lookup("OPENAI_API_KEY").value_or("");
  // Only this reconciler depends on a key; the Anthropic and Stripe ones are always in the list.
  // Without a configured usage_base it asks the public API address.
  if (!openai_key.empty()) {
    const auto& openai = s.config.providers.openai;
    list.push_back(std::make_shared<rc::OpenAIReconciler>(
        openai.usage_base.value_or(std::string(config::kOpenAiPublicBase)), openai_key,
        s.config.reconciliation.estimate_drift_alert_pct));
  }
  list.push_back(std::make_shared<rc::StripeReconciler>(std::move(receiver)));
  // An interval of 0 would run passes back to back; one second is the shortest pause.
  const std::uint64_t secs = std::clamp<std::uint64_t>(s.config.reconciliation.interval_secs, 1,
                                                       kMaxReconcileIntervalSecs);
  // With the clamp above, a setting of 0 gives a pause of 1 second, 3600 stays 3600, and anything
  // over 315,360,000 (ten years of 365 days) is cut to that.
  s.reconcile = JoinableTask::spawn(
      ex,
      rc::reconcile_loop(std::move(list), *s.pool, std::chrono::seconds(secs), s.reconcile_stop),
      rc::kLoopTarget, "reconcile loop ended");
}

// Steps 12 to 14: caps, key-budget caps and the policy engine.
boost::asio::awaitable<StartupResult> start_policy(Services& s,
                                                   const boost::asio::any_io_executor& ex) {
  const std::string caps_path = s.paths.caps.string();
  auto caps = policy::CapsFile::load_from_path(s.paths.caps);
  if (!caps)
    co_return Err(core::add_context(caps.error().to_string(), "load caps from " + caps_path));
  // An empty list is accepted with a warning; only a load error ends start-up.
  if (caps->cap.empty()) {
    services_log()->warn(
        "no caps loaded from {} — every request will be allowed; add `[[cap]]` entries to enable "
        "enforcement",
        caps_path);
  } else {
    services_log()->info("caps loaded from {} count={}", caps_path, caps->cap.size());
  }

  const std::string auth_path = s.paths.auth.string();
  // Read here for the budgets only. The listener stage loads the same file again for the key store
  // that requests are checked against.
  auto keys = auth::KeyStore::load_from_path(s.paths.auth);
  if (!keys) {
    co_return Err(core::add_context(keys.error().to_string(),
                                    "load virtual keys for budget caps from " + auth_path));
  }
  // The error names the key at fault: for an id of k1 the context reads "invalid [key.budget] for
  // virtual key 'k1'".
  auto key_caps = key_budget_caps(*keys);
  if (!key_caps) {
    co_return Err(core::add_context(
        key_caps.error().error.to_string(),
        "invalid [key.budget] for virtual key '" + key_caps.error().key_id + "'"));
  }
  if (!key_caps->empty())
    services_log()->info("per-key budget caps materialized count={}", key_caps->size());

  // The engine runs until run_end, the last token teardown cancels, so it still answers while
  // servers drain. The caps are moved out here, which is why their count is logged earlier.
  s.policy.emplace(
      policy::PolicyEngine::spawn(ex, policy::PolicyState{std::move(caps->cap), false}, s.run_end));
  // Awaited before the caps watcher starts and before any listener opens, so the first request
  // already meets the per-key budgets.
  auto seeded = co_await s.policy->replace_budget_caps(std::move(*key_caps));
  if (!seeded)
    co_return Err(core::add_context(seeded.error().to_string(), "seed per-key budget caps"));
  if (auto w = policy::CapsWatcher::start(s.paths.caps, *s.policy))
    s.caps_watcher.emplace(std::move(*w));
  co_return core::Ok{};
}

// Steps 15 and 16: the gateway and the rate limits.
StartupResult start_gateway_and_limits(Services& s, const boost::asio::any_io_executor& ex) {
  auto gw = gateway::GatewayState::load(s.paths.gateway, ex);
  if (!gw) return Err(core::add_context(gw.error().to_string(), "load gateway.toml"));
  // One gateway state is shared by the health probes, the watcher, the panel and the proxy, so
  // they all work on the same object.
  s.gateway = std::move(*gw);
  gateway::GatewayState::spawn_health_probes(s.gateway, s.run_end);
  if (auto w = gateway::GatewayWatcher::start(s.paths.gateway, s.gateway)) {
    s.gateway_watcher.emplace(std::move(*w));
  }

  const std::string rl_path = s.paths.ratelimits.string();
  auto rules = policy::RateLimitsFile::load_from_path(s.paths.ratelimits);
  if (!rules)
    return Err(core::add_context(rules.error().to_string(), "load rate limits from " + rl_path));
  if (rules->ratelimit.empty()) {
    services_log()->info(
        "no rate limits loaded from {} — RPM/TPM enforcement disabled; add `[[ratelimit]]` "
        "entries to enable",
        rl_path);
  } else {
    services_log()->info("rate limits loaded from {} count={}", rl_path, rules->ratelimit.size());
  }
  // Made even when there are no rules, because the watcher, the pruner and the servers take it
  // unconditionally. The rules are moved from here, so their count has to be logged first.
  s.rate_limiter = std::make_shared<policy::RateLimiter>(std::move(rules->ratelimit));
  if (auto w = policy::RateLimitsWatcher::start(s.paths.ratelimits, s.rate_limiter)) {
    s.ratelimits_watcher.emplace(std::move(*w));
  }
  // Detached: nothing joins this loop, and run_end is what ends it. Its own strand keeps its
  // handlers from running at the same time on several threads.
  boost::asio::co_spawn(boost::asio::make_strand(ex),
                        periodic::ratelimit_pruner(s.rate_limiter, s.run_end),
                        core::log_task_failure_handler(kWireTarget, "rate-limit pruning ended"));
  return core::Ok{};
}

// Step 17: the session secret and, unless the panel binds a loopback IP, the bootstrap token.
StartupResult load_panel_secrets(Services& s, const WireEnv& env) {
  auto secret = auth_init::load_or_create_session_secret(s.paths.auth, env.lookup);
  if (!secret) return Err(StartupError(secret.error()));
  s.session_secret = std::move(*secret);
  if (!auth::state::is_loopback_bind(s.config.listeners.panel.bind)) {
    auto token = auth_init::load_or_create_bootstrap_token(s.paths.bootstrap, env.lookup);
    if (!token) return Err(StartupError(token.error()));
    s.bootstrap_token = std::move(*token);
  }
  return core::Ok{};
}

// ---- Telemetry ---------------------------------------------------------------------------------

// Step 2: install the process-wide Prometheus recorder; false when there is none (soft and
// silent: the error is dropped unlogged).
bool install_recorder(Services& s) {
  auto handle = telemetry::metrics_endpoint::install_recorder();
  if (!handle) return false;
  // Set before true is returned: start_metrics dereferences metrics_render and relies on
  // metrics_recorder being true only when it holds a value.
  s.metrics_render.emplace(std::move(*handle));
  return true;
}

// Step 3: the OTLP metrics exporter, only when an endpoint is set (soft). The endpoint is logged
// without its credentials.
void init_otel(Services& s, const std::string& endpoint) {
  // Both log lines below use this text; the raw endpoint goes only to the exporter.
  const std::string shown = telemetry::otel_endpoint::endpoint_for_log(endpoint);
  auto provider = telemetry::otel_endpoint::init_otel(endpoint, s.env.lookup);
  if (!provider) {
    services_log()->warn("otel export disabled: failed to init exporter for {}: {}", shown,
                provider.error().message());
    return;
  }
  s.meter_provider = std::move(*provider);
  services_log()->info("otel metrics exporting to {}", shown);
}

}  // namespace

// Only joins names; nothing is created or checked on disk. Each path is built from the parameter d
// and not from the member dir, so the order in which the members are declared does not matter.
DataPaths::DataPaths(const std::filesystem::path& d)
    : dir(d),
      config(d / "config.toml"),
      pricing(d / "pricing.toml"),
      db(d / "quillbeck.db"),
      caps(d / "caps.toml"),
      auth(d / "auth.toml"),
      gateway(d / "gateway.toml"),
      ratelimits(d / "ratelimits.toml"),
      bootstrap(d / "bootstrap.token"),
      labels(d / "labels.toml"),
      status(d / "daemon.json"),
      default_socket(d / "quillbeck.sock") {}

// Builds the chain from the innermost cause outwards, since each context() call wraps what is
// there. An invalid setting gives two levels, context then e.to_string(); any other kind gives
// three, context, e.to_string(), then e.message().
core::StartupError config_startup_error(const std::string& context, const config::ConfigError& e) {
  core::StartupError out(e.to_string());
  if (e.kind() != config::ConfigError::Kind::kInvalid) {
    // The reader's own error is the source of ours: it is listed as the next cause.
    out = core::StartupError(e.message());
    out.context(e.to_string());
  }
  out.context(context);
  return out;
}

// Runs the stages in order and returns the first fatal error as it is. Whatever was started before
// the error stays in s and keeps running, so the caller has to cancel the stop tokens, as
// run_until does through abandon(). Both s and its env are used by reference across suspensions,
// so s must outlive this coroutine.
boost::asio::awaitable<StartupResult> build_services(Services& s,
                                                     std::optional<std::uint16_t> port_override) {
  const WireEnv& env = s.env;
  const auto ex = co_await boost::asio::this_coro::executor;
  if (auto r = load_configuration(s, port_override, env); !r) co_return r;
  s.metrics_recorder = install_recorder(s);
  // Neither telemetry step can end start-up: a failed recorder only leaves the flag false, and a
  // failed exporter is logged.
  if (s.config.observability.otel_endpoint) init_otel(s, *s.config.observability.otel_endpoint);
  start_live_handles(s, env);
  if (auto r = co_await open_store(s); !r) co_return r;
  co_await start_store_tasks(s, ex);
  start_reconciliation(s, ex, env);
  if (auto r = co_await start_policy(s, ex); !r) co_return r;
  if (auto r = start_gateway_and_limits(s, ex); !r) co_return r;
  co_return load_panel_secrets(s, env);
}

}  // namespace quillbeck::daemon::wire
