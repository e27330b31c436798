/*
 * Judges a spend request against the caps and books its estimate. evaluate builds the scope axes,
 * evaluate_axes picks the indices of matching caps, and evaluate_matched does the work in two
 * passes: the first reads each window and builds the decision, the second books the estimate.
 * Keeping the passes apart means a block found at a late cap leaves no booking in the windows of
 * earlier ones. Counters live in the caller's map by cap id, and the index lists are reused per
 * thread.
 */
#include "policy/evaluate.hpp"

#include <array>

#include "core/saturating.hpp"

namespace quillbeck::policy {

namespace {

core::CapId kill_switch_id() {
  static const core::CapId id = *core::CapId::parse("kill_switch");
  return id;
}

// With a cache, slot i must belong to caps[i] and the cache must be at least as long as caps. The
// pointers survive later insertions because an unordered_map does not move its elements when it
// grows.
SpendWindowCounter& counter_for(std::size_t i, const Cap& cap, Counters& counters,
                                std::vector<SpendWindowCounter*>* cache) {
  if (cache != nullptr && (*cache)[i] != nullptr) return *(*cache)[i];
  SpendWindowCounter& c = counters[cap.id];  // created empty on first use
  if (cache != nullptr) (*cache)[i] = &c;
  return c;
}

// The longest a cap's window can reach: its period when rolling, else the longest day, ISO week
// or month.
std::chrono::nanoseconds longest_window(const Cap& cap, core::UtcTime now) {
  using std::chrono::hours;
  // Calendar kinds use their full length, not the time elapsed so far, so the span derived from it
  // stays the same all through the period. Cut into 4096 parts, a day gives spans of about 21 s
  // and 31 days about 654 s.
  switch (cap.reset) {
    case BudgetReset::kRolling:
      return cap.window_len(now);
    case BudgetReset::kDaily:
      return hours(24);
    case BudgetReset::kWeekly:
      return hours(24 * 7);
    case BudgetReset::kMonthly:
      return hours(24 * 31);
  }
  return cap.window_len(now);
}

}  // namespace

core::ScopeAxes SpendRequest::axes() const& {
  return core::ScopeAxes{agent_id, provider, model, app, key_id, tags};
}

core::ScopeAxes SpendRequest::axes() && {
  return core::ScopeAxes{std::move(agent_id), std::move(provider), std::move(model),
                         std::move(app),      std::move(key_id),   std::move(tags)};
}

bool cap_matches_team(const Cap& cap, std::optional<std::int64_t> team) noexcept {
  // A cap with a team never matches a request without one, since a set optional does not equal an
  // empty one.
  return !cap.team_id || cap.team_id == team;
}

core::PolicyDecision kill_switch_block(std::int64_t estimated_cents) {
  return core::PolicyDecision::blocked(kill_switch_id(), estimated_cents, 0);
}

EvalClock EvalClock::now() { return {core::now_utc(), std::chrono::steady_clock::now()}; }

core::PolicyDecision evaluate(const SpendRequest& request, const std::vector<Cap>& caps,
                              Counters& counters, EvalClock clock) {
  return evaluate_axes(request.axes(), request.team_id, request.estimated_cents, caps, counters,
                       clock);
}

core::PolicyDecision evaluate_axes(const core::ScopeAxes& axes, std::optional<std::int64_t> team,
                                   std::int64_t estimated_cents, const std::vector<Cap>& caps,
                                   Counters& counters, EvalClock clock,
                                   std::vector<SpendWindowCounter*>* counter_cache) {
  // The matching caps by index, in list order. Kept per thread so that an evaluation allocates
  // nothing once warm.
  thread_local std::vector<std::size_t> matched;
  matched.clear();
  for (std::size_t i = 0; i < caps.size(); ++i) {
    if (cap_matches_team(caps[i], team) && caps[i].scope.matches(axes)) matched.push_back(i);
  }
  return evaluate_matched(matched, estimated_cents, caps, counters, clock, counter_cache);
}

core::PolicyDecision evaluate_matched(std::span<const std::size_t> matched,
                                      std::int64_t estimated_cents, const std::vector<Cap>& caps,
                                      Counters& counters, EvalClock clock,
                                      std::vector<SpendWindowCounter*>* counter_cache) {
  // The windows of the matching caps, kept per thread like the list above.
  thread_local std::vector<SpendWindowCounter*> windows;
  windows.clear();
  core::PolicyDecision decision;
  if (matched.empty()) return decision;

  // Calendar windows depend only on the kind and the time: worked out once per kind.
  std::array<std::optional<std::chrono::nanoseconds>, 4> calendar{};
  for (std::size_t i : matched) {
    const Cap& cap = caps[i];
    SpendWindowCounter& counter = counter_for(i, cap, counters, counter_cache);
    windows.push_back(&counter);
    std::chrono::nanoseconds window{};
    if (is_rolling(cap.reset)) {
      window = cap.window_len(clock.utc);
    } else {
      auto& memo = calendar[static_cast<std::size_t>(cap.reset)];
      if (!memo) memo = cap.window_len(clock.utc);
      window = *memo;
    }
    MonoTime read_at = clock.mono;
    // sum_in_window keeps an entry lying exactly at the cut-off. With a zero window read at 500, a
    // booking made at 500 would still count; reading at 501 moves the cut-off past it, and it is
    // dropped.
    if (clock.shared && window.count() == 0) read_at += std::chrono::nanoseconds(1);
    const std::int64_t used = counter.sum_in_window(window, read_at);
    const std::int64_t projected = core::sat_add(used, estimated_cents);
    const bool approaching = core::crosses_approaching(used, estimated_cents, cap.limit_cents);
    // Reaching the limit exactly is allowed: with 90 used and a limit of 100, an estimate of 10
    // passes and 11 does not. The saturating addition keeps a huge estimate from wrapping round to
    // a small total.
    if (projected > cap.limit_cents) {
      switch (cap.action) {
        case core::Action::kBlock: {
          // Returning here skips the booking pass. The answer is built afresh, so alerts and
          // approvals gathered from earlier caps are not part of it.
          auto block =
              core::PolicyDecision::blocked(cap.id, projected, cap.limit_cents).with_alert(cap.id);
          return approaching ? std::move(block).with_approaching(cap.id) : block;
        }
        case core::Action::kRequireApproval:
          // The walk goes on after this, because a later cap may still block. If none does, the
          // estimate is booked even though approval is pending.
          decision = std::move(decision).with_approval_required(cap.id).with_alert(cap.id);
          break;
        case core::Action::kAlert:
          decision = std::move(decision).with_alert(cap.id);
          break;
      }
    }
    if (approaching) decision = std::move(decision).with_approaching(cap.id);
  }
  // The span of a cap's entries is worked out only for a booking that may start an entry.
  const std::size_t* index = matched.data();
  // windows was filled in the order of matched, so index advances in step with it and finds the
  // cap behind each counter.
  for (SpendWindowCounter* w : windows) {
    const std::size_t* i = index++;
    // Books at clock.mono, not at the shifted read_at, so instants passed to a counter do not run
    // ahead of the clock reading.
    w->push(estimated_cents, clock.mono,
            [&] { return bucket_width(longest_window(caps[*i], clock.utc)); });
  }
  return decision;
}

}  // namespace quillbeck::policy
