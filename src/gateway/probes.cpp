// The health-probe tasks of GatewayState.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>

#include "core/log.hpp"
#include "gateway/state.hpp"

namespace quillbeck::gateway {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Passed to the failure handler of each probe task started below.
constexpr const char* kProbeTarget = "quillbeck_gateway::probes";
// Longest interval kept (a century); longer ones would overflow the timer's clock.
constexpr std::uint64_t kMaxIntervalSecs = 100ULL * 365 * 24 * 3600;

// What one probe task works from, copied out of the configuration, so the loop keeps no reference
// into a snapshot that a reload may replace.
struct ProbePlan {
  std::string pool;
  std::string probe_path;
  std::chrono::seconds interval;
  std::vector<std::string> base_urls;
};

// Parameters are taken by value so that the coroutine frame owns them across suspensions; the
// shared pointer keeps the state alive while the task runs.
Task<void> probe_loop(std::shared_ptr<GatewayState> state, ProbePlan plan,
                      core::CancellationToken stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (!stop.is_cancelled()) {
    // One member after another: a member never has two probes in flight.
    for (std::size_t i = 0; i < plan.base_urls.size(); ++i) {
      const bool ok =
          co_await state->upstream().probe(probe_url(plan.base_urls[i], plan.probe_path), stop);
      // A result that arrives after the stop is dropped, so an interrupted probe does not count
      // against the member.
      if (stop.is_cancelled()) co_return;
      state->record(plan.pool, i, !ok);
    }
    // Counted from the previous deadline, not from the end of the round: with a 10 s interval and
    // a round of 3 s, the wait is 7 s.
    next += plan.interval;
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) {
      next = now;  // the round overran: the next one starts at once, missed ticks collapsed
      continue;
    }
    timer.expires_at(next);
    auto cancelled = stop.cancelled();
    auto tick = timer.async_wait(http::use_tuple);
    // The first of the two to finish cancels the other; the loop condition then tells a stop from
    // a tick.
    co_await (std::move(cancelled) || std::move(tick));
  }
}

}  // namespace

void GatewayState::spawn_health_probes(const std::shared_ptr<GatewayState>& state,
                                       core::CancellationToken stop) {
  const auto snap = state->snapshot();
  for (const auto& p : snap->config().pool) {
    if (!p.health.active) continue;
    ProbePlan plan;
    plan.pool = p.name;
    plan.probe_path = p.health.probe_path;
    // An interval of 0 becomes 1 second; with 0 the loop would never reach its timer and would
    // probe without pause.
    plan.interval = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::clamp<std::uint64_t>(p.health.interval_secs, 1, kMaxIntervalSecs)));
    for (const auto& m : p.member) plan.base_urls.push_back(m.base_url);
    // One strand per pool: the timer and the cancellation wait run side by side in the loop, and
    // their completions must not run at the same time.
    asio::co_spawn(asio::make_strand(state->upstream_executor_),
                   probe_loop(state, std::move(plan), stop),
                   core::log_task_failure_handler(kProbeTarget, "health probe task ended"));
  }
}

}  // namespace quillbeck::gateway
