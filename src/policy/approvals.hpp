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
// - withdraw_hold ends a pending approval whose request went away ("expired"), so that no
//   decision comes too late to a request nobody waits for.
//
// A hold may reserve the grant it becomes for its own request: until that request has drawn it
// (or given up), try_consume passes over the grant, so one approval pays for one request. The
// reservations are the only state kept in memory (a short mutex over a set of approval ids);
// a restart ends every hold and so every reservation.
//
// Every function runs its statements on the store's blocking pool and is safe to call from any
// coroutine. Live events are sent without waiting.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/cancel.hpp"
#include "core/scope.hpp"
#include "core/time.hpp"
#include "events/panel_event.hpp"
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

// kCancelled: the caller's `cancel` token ended the wait; the row is still pending (or was
// decided at that very moment) and is the caller's to withdraw.
enum class HoldOutcome { kGranted, kDenied, kTimeout, kCancelled };
// "granted", "denied", "timeout", "cancelled".
std::string_view as_str(HoldOutcome o) noexcept;

// Keeps a hold's grant from every draw but its own request's; the reservation ends when this
// is destroyed or released. Move-only; safe to destroy on any thread.
class GrantReservation {
 public:
  GrantReservation() = default;
  explicit GrantReservation(std::string approval_id);
  GrantReservation(GrantReservation&& o) noexcept : id_(std::exchange(o.id_, std::string())) {}
  GrantReservation& operator=(GrantReservation&& o) noexcept {
    if (this != &o) {
      release();
      id_ = std::exchange(o.id_, std::string());
    }
    return *this;
  }
  GrantReservation(const GrantReservation&) = delete;
  GrantReservation& operator=(const GrantReservation&) = delete;
  ~GrantReservation() { release(); }

  void release() noexcept;
  // Whether a reservation keeps the grant `approval_id` from other draws.
  static bool held(std::string_view approval_id);

 private:
  std::string id_;  // empty: reserves nothing
};

struct HoldResult {
  std::string approval_id;  // "qba_" id of the approval the hold created
  HoldOutcome outcome = HoldOutcome::kTimeout;
  GrantReservation reservation;  // set when the hold asked for one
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
  // The grant is for the request that waits (the proxy's hold): reserve it from before the row
  // exists until the caller drops the result's reservation.
  bool reserve_grant = false;
};

// Shared by the three operations. `clock` gives wall-clock "now" for stored times (tests
// inject one); the hold's own deadline always runs on the monotonic clock. `poll_interval` is
// 100 ms in production; tests may shorten it.
struct ApprovalContext {
  store::Pool pool;
  events::PanelEventSender events;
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
// when the wait time passes or `stop` fires (the row then stays pending for the sweep), and
// with kCancelled at once when `cancel` fires (the caller withdraws the row).
[[nodiscard]] boost::asio::awaitable<store::DbResult<HoldResult>> create_and_wait(
    const ApprovalContext& ctx, HoldRequest req,
    core::CancellationToken stop = core::CancellationToken{},
    core::CancellationToken cancel = core::CancellationToken{});

// Ends a still pending approval as "expired", because its request went away: logs "approval
// withdrawn approval_id={id} reason={reason}" and sends approval_resolved with the decision
// "expired". False, with nothing changed, when the row was no longer pending (decided at that
// very moment, or swept).
[[nodiscard]] boost::asio::awaitable<store::DbResult<bool>> withdraw_hold(
    const ApprovalContext& ctx, std::string approval_id, std::string reason);

// Draws the whole remaining budget of a just-granted hold for `request_id`. A grant that is
// gone, not granted or already drained is success (a parallel draw is logged at WARN).
[[nodiscard]] boost::asio::awaitable<store::DbResult<void>> consume_inline_grant(
    const ApprovalContext& ctx, std::string_view approval_id, std::string_view request_id);

}  // namespace quillbeck::policy
