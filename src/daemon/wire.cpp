#include "daemon/wire.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

#include "core/log.hpp"
#include "daemon/logging.hpp"
#include "daemon/shutdown.hpp"
#include "daemon/wire_listeners.hpp"
#include "daemon/wire_services.hpp"

namespace quillbeck::daemon::wire {

namespace {

// After a fatal start-up error: closes what listens and tells the started loops to end, without
// waiting for them (the process exits next).
void abandon(Services& s, Listeners& l) {
  l.proxy.stop();
  l.sdk_stop.cancel();
  l.sdk.stop();
  l.panel.stop();
  l.anomaly_stop.cancel();
  s.expirer_stop.cancel();
  s.reconcile_stop.cancel();
  s.run_end.cancel();
}

// The teardown, strictly in this order; each wait has no time limit.
boost::asio::awaitable<void> teardown(Services& s, Listeners& l) {
  // The proxy and SDK servers stop accepting first, so that no new request makes an event.
  l.proxy.stop();
  co_await l.proxy.task.join();
  l.sdk_stop.cancel();
  l.sdk.stop();
  co_await l.sdk.task.join();
  // Then the background loops.
  s.expirer_stop.cancel();
  co_await s.expirer.join();
  l.anomaly_stop.cancel();
  co_await l.anomaly_tick.join();
  s.reconcile_stop.cancel();
  co_await s.reconcile.join();
  // The panel last among the servers.
  l.panel.stop();
  co_await l.panel.task.join();
  // The writer ends once every sender is gone and its queue is written.
  s.audit.reset();
  if (s.audit_task) co_await s.audit_task->join();
  std::error_code ignored;
  std::filesystem::remove(s.paths.status, ignored);
  // Watchers first, so that none hands the engine a reload once it is told to end.
  l.auth_watcher.reset();
  s.caps_watcher.reset();
  s.ratelimits_watcher.reset();
  s.gateway_watcher.reset();
  s.pricing_watcher.reset();
  s.config_watcher.reset();
  s.run_end.cancel();
}

}  // namespace

boost::asio::awaitable<RunResult> run(std::filesystem::path dir) {
  co_return co_await run_until(std::move(dir), core::ShutdownToken(), std::nullopt, true);
}

boost::asio::awaitable<RunResult> run_until(std::filesystem::path dir, core::ShutdownToken shutdown,
                                            std::optional<std::uint16_t> port_override,
                                            bool handle_signals, config::EnvLookup env) {
  auto log = runtime::logger(kWireTarget);
  auto ex = co_await boost::asio::this_coro::executor;
  Services s(dir, WireEnv{std::move(env)});
  Listeners l;

  auto started = co_await build_services(s, port_override);
  if (started) started = co_await start_listeners(s, l);
  if (!started) {
    abandon(s, l);
    co_return core::Err(std::move(started).error());
  }

  // Signal task: last step of start-up. Before it, a termination signal ends the process by
  // its default action.
  if (handle_signals) {
    boost::asio::co_spawn(ex, shutdown::wait_for_signal(shutdown),
                          core::log_task_failure_handler(kWireTarget, "signal task failed"));
  }

  // Serve until shutdown.
  co_await shutdown.cancelled();
  log->info("shutdown initiated; draining");
  co_await teardown(s, l);
  co_return core::Ok{};
}

}  // namespace quillbeck::daemon::wire
