/*
 * Assembles the proxy's state from the started services and listener parts, serves its routes on
 * an already bound acceptor, and returns the handle by which teardown stops and joins it. Audit
 * rows leave through one shared slot: two callbacks in the forwarding state take the sender from
 * it under a mutex, and the serving task empties it once the last connection has closed. That
 * order matters, because the audit writer ends only when every sender is gone.
 */
#include "daemon/wire_proxy.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "audit/team_resolver.hpp"
#include "core/log.hpp"
#include "daemon/runtime.hpp"
#include "http/server.hpp"
#include "proxy/alert_emit.hpp"
#include "proxy/server.hpp"
#include "proxy/state.hpp"
#include "store/blocking_pool.hpp"

namespace quillbeck::daemon::wire {
namespace {

// Threads that read and count large request bodies, apart from the database's.
constexpr std::size_t kProxyCpuThreads = 2;

// The proxy's audit sender, released when the proxy has ended.
struct AuditSlot {
  std::mutex mu;  // guards handle
  std::optional<audit::AuditWriterHandle> handle;
};

// Hands a row to the audit writer, waiting a bounded time for room in a full queue.
boost::asio::awaitable<bool> send_waiting(std::shared_ptr<AuditSlot> slot, core::AuditEvent e) {
  // A copy of the sender is taken so that the mutex is released before the co_await below; held
  // across it, the lock would block the other callers for the whole wait.
  std::optional<audit::AuditWriterHandle> handle;
  {
    std::lock_guard lock(slot->mu);
    handle = slot->handle;
  }
  // An empty slot means the proxy has ended; false tells the caller that the row was not queued.
  if (!handle) co_return false;
  auto sent = co_await handle->send(std::move(e), proxy::kAuditRoomWait);
  co_return sent.has_value();
}

boost::asio::awaitable<void> run_proxy(http::Server server, boost::asio::ip::tcp::acceptor acceptor,
                                       std::shared_ptr<AuditSlot> slot) {
  auto served = co_await server.serve(std::move(acceptor));
  if (!served) {
    core::logger(kWireTarget)->error("proxy listener ended: {}", served.error().message());
    server.stop();
  }
  // Reached on both paths. After a failed serve, stop() comes first so that connections still open
  // are told to end before they are awaited.
  co_await server.join();
  std::lock_guard lock(slot->mu);
  // The callbacks hold the slot, not the sender, so clearing it here releases the proxy's sender
  // even if a copy of a callback lives on.
  slot->handle.reset();
}

}  // namespace

ServerHandle serve_proxy(Services& s, Listeners& l, boost::asio::ip::tcp::acceptor acceptor) {
  const boost::asio::any_io_executor ex = acceptor.get_executor();
  auto slot = std::make_shared<AuditSlot>();
  slot->handle = s.audit;

  auto state = std::make_shared<proxy::ProxyState>();
  state->policy = s.policy;
  state->kill_switches = l.kill_switches;
  state->pricing = s.prices;
  state->db = s.pool;
  state->tokenizer = s.tokenizer;
  state->count_cfg.client = proxy::CountConfig::default_client(ex);
  state->count_cfg.base_url = l.token_count.base;
  state->count_cfg.api_key = l.token_count.api_key;
  state->count_cfg.timeout = l.token_count.timeout;
  state->alerts = l.dispatcher;
  state->anomaly = s.detector;
  state->policy_fail_open = s.config.fail_open.proxy_on_policy_unavailable;
  if (s.pool) state->team_resolver = std::make_shared<audit::AgentTeamResolver>(*s.pool);
  state->rate_limiter = s.rate_limiter;
  state->cpu = std::make_shared<store::BlockingPool>(kProxyCpuThreads, "qb-proxy-cpu");
  state->names = http::host_rule_for_bind(s.config.listeners.proxy.bind);
  // The port is the one the panel really got, set when its listener was bound, so a configured
  // port of 0 still gives a usable address. The panel therefore has to start before the proxy.
  state->panel_base = proxy::panel_base_url(s.config.listeners.panel.bind, l.panel_port);

  auto client = http::Client::make(ex);
  // A client that cannot be made does not stop the proxy: direct_client just stays unset.
  if (client) state->forward.direct_client = std::make_shared<http::Client>(std::move(*client));
  state->forward.anthropic_base = s.config.providers.anthropic.upstream_base;
  state->forward.openai_base = s.config.providers.openai.upstream_base;
  state->forward.gateway = s.gateway;
  state->forward.panel_events = l.events;
  // Does not wait for room: false means that the sender is gone or did not take the row.
  // audit_waiting below is the variant that waits.
  state->forward.audit = [slot](core::AuditEvent&& e) {
    std::lock_guard lock(slot->mu);
    return slot->handle && slot->handle->try_send(std::move(e)).has_value();
  };
  state->forward.audit_waiting = [slot](core::AuditEvent e) {
    return send_waiting(slot, std::move(e));
  };

  // Connections spread over every worker; each stays on its worker's thread.
  http::ServerOptions options;
  options.connection_executors = runtime::worker_executors(ex);
  options.budget = l.budget;
  http::Server server(ex, proxy::build_router(std::move(state)), std::move(options));
  ServerHandle h;
  h.stop = [server]() mutable { server.stop(); };
  h.task = JoinableTask::spawn(ex, run_proxy(server, std::move(acceptor), std::move(slot)),
                               kWireTarget, "proxy server ended");
  return h;
}

}  // namespace quillbeck::daemon::wire
