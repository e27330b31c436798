#include "daemon/wire.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "daemon/logging.hpp"
#include "daemon/shutdown.hpp"

namespace quillbeck::daemon::wire {

boost::asio::awaitable<RunResult> run(std::filesystem::path dir) {
  co_return co_await run_until(std::move(dir), core::ShutdownToken(), std::nullopt, true);
}

boost::asio::awaitable<RunResult> run_until(std::filesystem::path dir, core::ShutdownToken shutdown,
                                            std::optional<std::uint16_t> port_override,
                                            bool handle_signals) {
  auto log = runtime::logger("quillbeck_daemon::wire");
  auto ex = co_await boost::asio::this_coro::executor;
  static_cast<void>(dir);            // read by the services as they are wired in
  static_cast<void>(port_override);  // applied to the listeners once they exist

  // Start-up: services are built here, in order, before the signal task.

  // Signal task: last step of start-up. Before it, a termination signal ends the process by
  // its default action.
  if (handle_signals) {
    boost::asio::co_spawn(ex, shutdown::wait_for_signal(shutdown), core::log_task_failure("quillbeck_daemon::wire", "signal"));
  }

  // Serve until shutdown.
  co_await shutdown.cancelled();
  log->info("shutdown initiated; draining");

  // Teardown, in order, goes here.
  co_return core::Ok{};
}

}  // namespace quillbeck::daemon::wire
