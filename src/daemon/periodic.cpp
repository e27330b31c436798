/*
 * Runs the daemon's recurring clean-up work as coroutines that sleep on a timer and stop through a
 * cancellation token. Both pruners hand a pass to one shared fixed-schedule loop, while the
 * expirer has its own loop that waits first and counts each pause from the end of the last pass.
 * All of them sleep through the same helper, whose false result ends the loop.
 */
#include "daemon/periodic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "auth/sessions.hpp"
#include "core/log.hpp"
#include "policy/approval_store.hpp"

namespace quillbeck::daemon::periodic {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Waits until the timer's expiry or the token, whichever comes first; false when cancelled.
boost::asio::awaitable<bool> wait_or_cancel(boost::asio::steady_timer& timer,
                                            const core::CancellationToken& cancel) {
  // as_tuple delivers the timer's error code as a value, so an aborted wait does not throw.
  auto wait = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto stopped = cancel.cancelled();
  // The operator cancels the slower wait and resumes once both have finished, so neither still
  // uses the timer afterwards.
  co_await (std::move(wait) || std::move(stopped));
  // Asking the token, not which wait won, lets cancellation prevail when both finish together.
  co_return !cancel.is_cancelled();
}

// Runs `pass` at once and then on a fixed schedule every `interval`, until cancelled.
boost::asio::awaitable<void> every(std::chrono::milliseconds interval,
                                   core::CancellationToken cancel,
                                   std::function<boost::asio::awaitable<void>()> pass) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (!cancel.is_cancelled()) {
    co_await pass();
    // Counting from the last deadline, not from now, avoids drift. With a 60 s interval and a
    // first pass of 90 s, the deadline at 60 s has already passed, so the second pass starts at 90
    // s and the next deadline is 120 s.
    next += interval;
    timer.expires_at(next);
    if (!co_await wait_or_cancel(timer, cancel)) break;
  }
}

}  // namespace

void expire_once(const store::Pool& pool, const core::Clock& clock) {
  auto log = core::logger(kExpirerTarget);
  auto stale = policy::approval_store::expire_stale(pool, clock);
  if (!stale) {
    log->warn("expirer: {}", stale.error().message);
  } else if (*stale > 0) {
    log->info("expirer: timed out {} stale pending approvals", *stale);
  }
  // Runs even if the first statement failed, as the two are independent.
  auto granted = policy::approval_store::expire_granted(pool, clock);
  if (!granted) {
    log->warn("expirer: {}", granted.error().message);
  } else if (*granted > 0) {
    log->info("expirer: expired {} unconsumed grants", *granted);
  }
}

boost::asio::awaitable<void> expirer_loop(store::Pool pool, std::chrono::milliseconds interval,
                                          core::CancellationToken cancel,
                                          const core::Clock& clock) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    timer.expires_after(interval);
    if (!co_await wait_or_cancel(timer, cancel)) co_return;
    auto pass = [&pool, &clock] { expire_once(pool, clock); };
    // expire_once blocks, so it goes through the pool. The lambda refers to this frame's `pool`
    // and to the caller's clock, which must outlive the loop.
    co_await pool.run(pass);
  }
}

boost::asio::awaitable<void> session_pruner(store::Pool pool, std::int64_t session_ttl_secs,
                                            core::CancellationToken cancel,
                                            std::chrono::milliseconds interval) {
  auto sessions = std::make_shared<auth::SessionStore>(pool, session_ttl_secs);
  // The closure must outlive each coroutine it starts, because the captures live in the closure;
  // the loop keeps it in its own frame until it ends.
  auto pass = [sessions]() -> boost::asio::awaitable<void> {
    auto pruned = co_await sessions->prune_expired();
    if (pruned && *pruned > 0) {
      core::logger(kPrunerTarget)->debug("pruned {} expired sessions", *pruned);
    }
  };
  co_await every(interval, std::move(cancel), pass);
}

boost::asio::awaitable<void> ratelimit_pruner(std::shared_ptr<policy::RateLimiter> limiter,
                                              core::CancellationToken cancel,
                                              std::chrono::milliseconds interval) {
  auto pass = [limiter]() -> boost::asio::awaitable<void> {
    limiter->prune_idle(std::chrono::steady_clock::now());
    // Makes the lambda a coroutine, as the loop expects, although the pruning itself is
    // synchronous.
    co_return;
  };
  co_await every(interval, std::move(cancel), pass);
}

}  // namespace quillbeck::daemon::periodic
