/*
 * Runs the anomaly tick periodically by racing a timer against the cancellation token, and logs
 * what each tick reports. The memory of folded days lives in the coroutine's frame, so it carries
 * over from tick to tick but is gone after a restart.
 */
#include "anomaly/loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "core/log.hpp"

namespace quillbeck::anomaly {

std::chrono::milliseconds tick_interval(std::uint64_t secs) {
  // The largest number of seconds that can be multiplied by 1000 within a signed 64-bit value;
  // clamping has to come before the cast.
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  if (secs == 0) secs = 1;
  if (secs > kMax) secs = kMax;
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs) * 1000);
}

boost::asio::awaitable<void> anomaly_loop(std::chrono::milliseconds interval, tick::TickDeps deps,
                                          core::CancellationToken cancel,
                                          const core::Clock& clock) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  auto log = core::logger(kTickTarget);
  tick::TickMemory memory;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!cancel.is_cancelled()) {
    timer.expires_after(interval);
    auto wait = cancel.cancelled();
    auto elapsed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto which = co_await (std::move(wait) || std::move(elapsed));
    // Index 0 means the token won the race; the second test catches a cancellation that arrived
    // together with the timer.
    if (which.index() == 0 || cancel.is_cancelled()) co_return;
    auto report = co_await tick::run_tick(deps, memory, clock.now());
    // A failed tick does not end the loop; the next interval tries again.
    if (!report) {
      log->warn("anomaly tick: {}", report.error().message);
    } else if (report->detections > 0) {
      log->info("anomaly tick: {} detection(s), {} baseline(s) updated", report->detections,
                report->event_baselines_updated);
    }
  }
}

}  // namespace quillbeck::anomaly
