#pragma once
// Pre-approval grants and approval holds: the flow around the store's approval rows.
//
// - try_consume draws a request's cost from the agent's oldest matching grant. The store's
//   compare-and-swap update is the only guard: concurrent draws never take more than a grant
//   holds, and a draw that loses the race moves on to the next grant.
// - create_and_wait writes a pending approval and polls it every 100 ms until an operator
//   decides, the expiry sweep marks it timed out, the wait time passes or `stop` fires. It is a
//   coroutine waiting on a timer and on the blocking pool; it never blocks an I/O thread.
// - consume_inline_grant draws a just-granted hold's whole budget for the request that waited.
//
// Every function runs its statements on the store's blocking pool and is safe to call from any
// coroutine; nothing is kept in memory between calls. Live events are sent without waiting.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/panel_event.hpp"
#include "core/scope.hpp"
#include "core/time.hpp"
#include "store/db_error.hpp"
#include "store/pool.hpp"

namespace quillbeck::policy {

// Where a draw came from; written to the consumption row as its text.
enum class ConsumptionSource { kProxy, kSdkCheck, kInlineHold };
// "proxy", "sdk_check", "inline_hold".
std::string_view as_str(ConsumptionSource s) noexcept;

// A successful draw.
struct Consumption {
  std::string approval_id;     // the grant drawn
  std::string consumption_id;  // "qbc_" id of the consumption row
  std::int64_t amount_cents = 0;
  std::int64_t remaining_cents = 0;  // the grant's budget after the draw
  bool grant_consumed = false;       // the draw used the grant up

  friend bool operator==(const Consumption&, const Consumption&) = default;
};

enum class HoldOutcome { kGranted, kDenied, kTimeout };
// "granted", "denied", "timeout".
std::string_view as_str(HoldOutcome o) noexcept;

struct HoldResult {
  std::string approval_id;  // "qba_" id of the approval the hold created
  HoldOutcome outcome = HoldOutcome::kTimeout;
};

// What a hold asks for.
struct HoldRequest {
  std::string agent_id;
  std::string requested_action;  // the proxy writes provider "/" model
  std::int64_t estimated_cost_cents = 0;
  std::optional<std::string> justification;
  std::string scope_predicate_json;  // the grant's scope, compact JSON
  std::chrono::seconds ttl{300};     // how long the caller waits for a decision
  std::int64_t valid_for_seconds = 300;  // how long a grant stays consumable once granted
};

// Shared by the three operations. `clock` gives wall-clock "now" for stored times (tests
// inject one); the hold's own deadline always runs on the monotonic clock. `poll_interval` is
// 100 ms in production; tests may shorten it.
struct ApprovalContext {
  store::Pool pool;
  core::PanelEventSender events;
  const core::Clock* clock = &core::SystemClock::instance();
  std::chrono::milliseconds poll_interval{100};
};

// Draws `amount_cents` from the oldest consumable grant of `axes.agent_id` whose scope matches
// `axes` and that holds the whole amount. None when nothing could be drawn (an amount <= 0
// included); a store error otherwise. A grant whose stored scope does not parse is skipped
// (fail-closed) with a WARN.
[[nodiscard]] boost::asio::awaitable<store::DbResult<std::optional<Consumption>>> try_consume(
    const ApprovalContext& ctx, const core::ScopeAxes& axes, std::int64_t amount_cents,
    std::optional<std::string> request_id, ConsumptionSource source);

// Writes the pending approval, announces it, and waits for its decision. Ends with kTimeout
// when the wait time passes or `stop` fires (the row then stays pending for the sweep).
[[nodiscard]] boost::asio::awaitable<store::DbResult<HoldResult>> create_and_wait(
    const ApprovalContext& ctx, HoldRequest req,
    core::CancellationToken stop = core::CancellationToken{});

// Draws the whole remaining budget of a just-granted hold for `request_id`. A grant that is
// gone, not granted or already drained is success (a parallel draw is logged at WARN).
[[nodiscard]] boost::asio::awaitable<store::DbResult<void>> consume_inline_grant(
    const ApprovalContext& ctx, std::string_view approval_id, std::string_view request_id);

}  // namespace quillbeck::policy
