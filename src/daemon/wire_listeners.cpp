#include "daemon/wire_listeners.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <sstream>

#include "alerts/from_config.hpp"
#include "anomaly/loop.hpp"
#include "audit/retention.hpp"
#include "config/labels.hpp"
#include "core/log.hpp"
#include "daemon/auth_init.hpp"
#include "daemon/descriptors.hpp"
#include "daemon/home_path.hpp"
#include "daemon/periodic.hpp"
#include "daemon/runtime.hpp"
#include "daemon/status_file.hpp"
#include "daemon/wire_proxy.hpp"
#include "http/listen_address.hpp"
#include "http/server.hpp"
#include "mcp/server.hpp"
#include "oidc/flow_store.hpp"
#include "panel/server.hpp"
#include "sdk_api/uds.hpp"
#include "telemetry/metrics_endpoint.hpp"

namespace quillbeck::daemon::wire {

namespace {

using boost::asio::ip::tcp;
using core::Err;
using core::StartupError;

auto listeners_log() { return core::logger(kWireTarget); }

std::string endpoint_text(const tcp::endpoint& ep) {
  std::ostringstream out;
  out << ep;
  return out.str();
}

// The listener's own address, or the requested one when the query fails.
tcp::endpoint local_or(const tcp::acceptor& acceptor, const tcp::endpoint& requested) {
  boost::system::error_code ec;
  auto ep = acceptor.local_endpoint(ec);
  return ec ? requested : ep;
}

// Binds a TCP listener; a failure logs "failed to bind {what} listener on {addr}: {error}" at
// ERROR and is fatal as "bind {what} listener on {addr}: {error}".
core::Result<tcp::acceptor, StartupError> bind_listener(const boost::asio::any_io_executor& ex,
                                                        const tcp::endpoint& ep,
                                                        std::string_view what) {
  auto acceptor = http::bind_tcp(ex, ep);
  if (!acceptor) {
    const std::string text =
        std::string(what) + " listener on " + endpoint_text(ep) + ": " + acceptor.error().message();
    listeners_log()->error("failed to bind {}", text);
    return Err(StartupError("bind " + text));
  }
  return std::move(*acceptor);
}

// ---- Places for the listener components --------------------------------------------------------
// Each takes what its server needs from the services and the listener state and returns the
// started server, or none while its component is not part of the build.

// Steps 18 and 19: builds the panel's state (bootstrap-token holder, CSRF and OpenID Connect
// flow stores, AppState with the live configuration, policy engine, pool, session secret,
// gateway and the parts of Listeners) and router, and serves it on `acceptor`.
ServerHandle start_panel(Services& s, Listeners& l, tcp::acceptor acceptor) {
  const auto ex = acceptor.get_executor();
  const auto& panel = s.config.listeners.panel;
  auto path = [](const std::filesystem::path& p) {
    return std::make_shared<const std::filesystem::path>(p);
  };
  panel::AppState state{
      *s.live_config,
      *s.policy,
      *s.pool,
      l.events,
      std::make_shared<panel::CsrfStore>(panel.csrf_ttl_secs, &panel::CsrfStore::Clock::now,
                                         s.session_secret),
      l.kill_switches,
      path(s.paths.caps),
      path(s.paths.ratelimits),
      path(s.paths.config),
      path(s.paths.labels),
      path(s.paths.auth),
      auth::UserStore(*s.pool),
      auth::TeamStore(*s.pool),
      auth::SessionStore(*s.pool, s.config.auth.session_ttl_secs),
      l.login_limiter,
      std::make_shared<const std::string>(s.session_secret),
      std::make_shared<panel::BootstrapToken>(s.paths.bootstrap, s.bootstrap_token),
      s.gateway,
      s.paths.gateway,
      std::make_shared<oidc::OidcFlowStore>(panel.csrf_ttl_secs),
      std::make_shared<panel::SetupGate>(ex),
      nullptr};
  http::ServerOptions options;
  options.budget = l.budget;
  auto server = std::make_shared<http::Server>(
      ex, panel::server::build_router(std::move(state), http::host_rule_for_bind(panel.bind)),
      std::move(options));
  ServerHandle h;
  h.stop = [server] { server->stop(); };
  h.task = JoinableTask::spawn(
      ex,
      [](std::shared_ptr<http::Server> srv, tcp::acceptor acc) -> boost::asio::awaitable<void> {
        auto served = co_await srv->serve(std::move(acc));
        if (!served) {
          listeners_log()->error("panel server failed: {}", served.error().message());
          srv->stop();
        }
        co_await srv->join();
      }(server, std::move(acceptor)),
      kWireTarget, "panel server ended");
  return h;
}

// Step 26: builds the proxy's state and router and serves it on `acceptor` (bound in step 22).
std::optional<ServerHandle> start_proxy(Services& s, Listeners& l, tcp::acceptor acceptor) {
  return serve_proxy(s, l, std::move(acceptor));
}

// The SDK listener's task: it owns the listener, so the router and its state (with the audit
// writer's sender) go when the last connection has ended. Its result is not logged.
boost::asio::awaitable<void> serve_sdk(sdk_api::uds::UdsListener listener,
                                       core::CancellationToken stop) {
  auto served = co_await listener.serve(std::move(stop));
  (void)served;
}

// Step 29: builds the SDK state and router, binds the socket at `l.sdk_socket` (so that the MCP
// server started next finds it) and serves it until `l.sdk_stop`.
std::optional<ServerHandle> start_sdk(Services& s, Listeners& l,
                                      const config::LabelOverrides& labels,
                                      const boost::asio::any_io_executor& ex) {
  auto state = std::make_shared<sdk_api::SdkApiState>();
  state->policy = s.policy;
  state->audit = s.audit;
  state->keys = l.keys;
  state->pricing = s.prices;
  state->stripe_webhook_secret = s.stripe_webhook_secret;
  state->stripe_events = s.payment_events;
  state->fail_open = s.config.fail_open.sdk_on_daemon_unavailable;
  if (s.pool) {
    state->users.emplace(*s.pool);
    state->sessions.emplace(*s.pool, s.config.auth.session_ttl_secs);
  }
  state->min_password_len = static_cast<std::size_t>(s.config.auth.min_password_len);
  state->pool = s.pool;
  state->events = l.events;
  state->alerts = l.dispatcher;
  state->anomaly = s.detector;
  state->rate_limiter = s.rate_limiter;

  // Agents' calls, like their proxied requests, run on every worker.
  auto options = sdk_api::uds::UdsListener::default_options();
  options.connection_executors = runtime::worker_executors(ex);
  options.budget = l.budget;
  auto listener = sdk_api::uds::UdsListener::bind(
      ex, l.sdk_socket, std::move(state), std::make_shared<const config::LabelOverrides>(labels),
      std::move(options));
  if (!listener) return std::nullopt;  // the SDK API stays unavailable; the rest runs
  ServerHandle h;
  auto stop = l.sdk_stop;
  h.stop = [stop] { stop.cancel(); };
  h.task = JoinableTask::spawn(ex, serve_sdk(std::move(*listener), stop), sdk_api::kLogTarget,
                               "sdk_api listener ended");
  return h;
}

// Step 30: the MCP server task, with the SDK socket path and the primary bearer. Detached: the
// shutdown neither stops nor awaits it.
StartupResult start_mcp(Services& s, Listeners& l, const boost::asio::any_io_executor& ex) {
  mcp::McpServerOptions options;
  options.http.budget = l.budget;
  mcp::McpServer server(ex, std::move(options));
  if (auto r = server.start(s.config.listeners.mcp_http, l.sdk_socket.string(), l.primary_bearer);
      !r) {
    return Err(StartupError(std::move(r).error()));
  }
  return core::Ok{};
}

// Step 31: logs that the `/metrics` server listens on `addr`, then spawns it with the recorder's
// render handle (so that the line comes before anything the task logs). The task binds and
// serves until the runtime is torn down; a failure, a taken port included, is logged and leaves
// the rest running.
void start_metrics(Services& s, const Listeners& l, const boost::asio::any_io_executor& ex,
                   const tcp::endpoint& addr) {
  listeners_log()->info("metrics (prometheus) listening on {}", endpoint_text(addr));
  boost::asio::co_spawn(
      ex, telemetry::metrics_endpoint::serve(addr, *s.metrics_render, l.budget),
      [](std::exception_ptr e, core::Result<void, telemetry::metrics_endpoint::ServeError> r) {
        if (e) {
          core::log_task_failure(kWireTarget, "metrics server exited", e);
        } else if (!r) {
          listeners_log()->error("metrics server exited: {}", r.error().to_string());
        }
      });
}

// ---- Steps -----------------------------------------------------------------------------------

// Step 18: the parts of the panel state that other listeners share.
void build_panel_parts(Services& s, Listeners& l) {
  const auto& rl = s.config.auth.login_rate_limit;
  l.login_limiter = std::make_shared<auth::ratelimit::RateLimiter>(rl.attempts, rl.window_secs);
}

// Steps 19 to 21: the panel listener, session pruning and retention.
StartupResult start_panel_step(Services& s, Listeners& l, const boost::asio::any_io_executor& ex) {
  const auto& cfg = s.config.listeners.panel;
  auto ep = http::parse_listen_address(cfg.bind, cfg.port);
  if (!ep) return Err(StartupError(ep.error()));
  auto acceptor = bind_listener(ex, *ep, "panel");
  if (!acceptor) return Err(std::move(acceptor).error());
  const auto actual = local_or(*acceptor, *ep);
  l.panel_port = actual.port();
  listeners_log()->info("panel listening on {}", endpoint_text(actual));
  l.panel = start_panel(s, l, std::move(*acceptor));

  boost::asio::co_spawn(
      boost::asio::make_strand(ex),
      periodic::session_pruner(*s.pool, s.config.auth.session_ttl_secs, s.run_end),
      core::log_task_failure_handler(kWireTarget, "session pruning ended"));
  audit::retention::spawn_retention(ex, *s.pool, s.config.retention.spend_events_keep_days,
                                    s.run_end);
  return core::Ok{};
}

// Steps 22 to 26: the proxy listener, alerts, the anomaly tick and the proxy.
StartupResult start_proxy_step(Services& s, Listeners& l, const boost::asio::any_io_executor& ex,
                               const WireEnv& env) {
  const auto& cfg = s.config.listeners.proxy;
  auto ep = http::parse_listen_address(cfg.bind, cfg.port);
  if (!ep) return Err(StartupError(ep.error()));
  auto acceptor = bind_listener(ex, *ep, "proxy");
  if (!acceptor) return Err(std::move(acceptor).error());
  const auto actual = local_or(*acceptor, *ep);
  l.proxy_port = actual.port();

  l.token_count.base =
      s.config.providers.anthropic.usage_base.value_or(std::string(config::kAnthropicPublicBase));
  l.token_count.api_key = env.lookup("ANTHROPIC_API_KEY").value_or("");

  auto transports = alerts::build_transports(s.config.alerts, ex, s.pool->blocking());
  if (!transports) return Err(core::add_context(transports.error(), "build alert transports"));
  alerts::DispatcherOptions dispatch;
  dispatch.retry = {std::chrono::milliseconds(500), std::chrono::seconds(30), 5};
  l.dispatcher = alerts::AlertDispatcher::make(std::move(*transports), *s.pool, ex, dispatch);

  anomaly::tick::TickDeps deps{*s.pool, s.detector, l.dispatcher, l.events};
  l.anomaly_tick = JoinableTask::spawn(
      ex,
      anomaly::anomaly_loop(anomaly::tick_interval(s.config.anomaly.tick_interval_secs),
                            std::move(deps), l.anomaly_stop),
      anomaly::kTickTarget, "anomaly tick ended");

  if (auto proxy = start_proxy(s, l, std::move(*acceptor))) {
    l.proxy = std::move(*proxy);
    listeners_log()->info("proxy listening on {}", endpoint_text(actual));
  }
  return core::Ok{};
}

// Steps 27 and 28: the bearer tokens and the request key store with its watcher.
StartupResult load_keys(Services& s, Listeners& l) {
  const std::string auth_path = s.paths.auth.string();
  auto bearers = auth_init::load_or_create_bearers(s.paths.auth);
  if (!bearers) {
    return Err(
        core::add_context(bearers.error(), "failed to load/create bearer tokens in " + auth_path));
  }
  l.primary_bearer = bearers->empty() ? std::string() : bearers->front();
  auto store = auth::KeyStore::load_from_path(s.paths.auth);
  if (!store) {
    return Err(core::add_context(store.error().to_string(),
                                 "failed to load virtual keys from " + auth_path));
  }
  l.keys.emplace(auth::new_handle(std::move(*store)));
  if (auto w = AuthWatcher::start(s.paths.auth, *l.keys, *s.policy)) {
    l.auth_watcher.emplace(std::move(*w));
  }
  return core::Ok{};
}

// Steps 29 to 31: the SDK socket, then the MCP and metrics servers.
StartupResult start_local_servers(Services& s, Listeners& l,
                                  const boost::asio::any_io_executor& ex) {
  l.sdk_socket = sdk_socket_path(s.config.listeners.sdk_uds.path, s.paths.dir);
  std::error_code ignored;
  std::filesystem::create_directories(l.sdk_socket.parent_path(), ignored);
  const auto labels = config::load_label_overrides(s.paths.dir);
  if (auto sdk = start_sdk(s, l, labels, ex)) {
    l.sdk = std::move(*sdk);
    l.sdk_bound = true;
    listeners_log()->info("sdk_api UDS listening on {}", l.sdk_socket.string());
  }

  // The MCP server reaches the daemon only through the SDK socket and refuses to start while that
  // file does not exist, so it starts only once the SDK server has bound it. It parses its own
  // address (a parse error is fatal), warns when it is not loopback and logs that it listens.
  if (s.config.listeners.mcp_http.enabled && l.sdk_bound) {
    if (auto r = start_mcp(s, l, ex); !r) return r;
  }

  const auto& metrics = s.config.listeners.metrics;
  if (metrics.enabled && s.metrics_recorder) {
    auto ep = http::parse_listen_address(metrics.bind, metrics.port);
    if (!ep) return Err(StartupError(ep.error()));
    if (!is_loopback(*ep)) {
      listeners_log()->warn(
          "metrics bound to non-loopback {}: the Prometheus /metrics scrape is UNAUTHENTICATED — "
          "front it with an authenticating reverse proxy or bind to loopback",
          endpoint_text(*ep));
    }
    start_metrics(s, l, ex, *ep);
  }
  return core::Ok{};
}

// Step 32: daemon.json (soft).
void write_status(const Services& s, const Listeners& l) {
  DaemonStatus status;
  status.auth_path = s.paths.auth;
  status.bearer = l.primary_bearer;
  status.panel_port = l.panel_port;
  status.pid = static_cast<std::uint32_t>(::getpid());
  status.proxy_port = l.proxy_port;
  status.uds_path = l.sdk_socket;
  if (auto w = write_status_file(s.paths.status, status); !w) {
    listeners_log()->warn("failed to write {}: {}", s.paths.status.string(), w.error());
  }
}

}  // namespace

bool is_loopback(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::filesystem::path sdk_socket_path(const std::string& configured,
                                      const std::filesystem::path& dir) {
  std::filesystem::path p = expand_tilde(configured, home_dir());
  if (p.is_relative()) p = dir / p;
  return p;
}

boost::asio::awaitable<StartupResult> start_listeners(Services& s, Listeners& l) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto files = descriptors::open_file_limit();
  l.budget = http::ConnectionBudget::make(descriptors::connection_budget_for(files));
  listeners_log()->info("listeners hold at most {} connections together (open-file limit {})",
              l.budget->total(), files);
  build_panel_parts(s, l);
  if (auto r = start_panel_step(s, l, ex); !r) co_return r;
  if (auto r = start_proxy_step(s, l, ex, s.env); !r) co_return r;
  if (auto r = load_keys(s, l); !r) co_return r;
  if (auto r = start_local_servers(s, l, ex); !r) co_return r;
  write_status(s, l);
  co_return core::Ok{};
}

}  // namespace quillbeck::daemon::wire
