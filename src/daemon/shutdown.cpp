/*
 * Waits in a coroutine for SIGTERM or SIGINT and cancels the token on the first one. A single
 * signal_set lives as long as the coroutine, so the handlers stay in place while the later waits
 * discard what arrives. A failed registration ends the process through die instead of returning an
 * error.
 */
#include "daemon/shutdown.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "core/error_chain.hpp"
#include "daemon/logging.hpp"

namespace quillbeck::daemon::shutdown {
namespace {

[[noreturn]] void die(const char* what, const boost::system::error_code& ec) {
  const std::string report = core::add_context(ec.message(), what).report();
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stdout);
  // Other threads are running: leave without static destructors.
  std::_Exit(1);
}

}  // namespace

boost::asio::awaitable<void> wait_for_signal(core::ShutdownToken token) {
  auto log = runtime::logger("quillbeck_daemon::shutdown");
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) die("install SIGTERM", ec);
  signals.add(SIGINT, ec);
  if (ec) die("install SIGINT", ec);

  // as_tuple delivers the error as a value, so an aborted wait ends the coroutine through
  // co_return and not through an exception.
  auto wait = [&signals] {
    return signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  };
  auto [err, signo] = co_await wait();
  if (err) co_return;  // the runtime is going away
  log->info(signo == SIGTERM ? "SIGTERM received" : "SIGINT received");
  token.cancel();

  // Absorb later signals while the drain runs.
  while (true) {
    auto [again, ignored] = co_await wait();
    if (again) co_return;
  }
}

}  // namespace quillbeck::daemon::shutdown
