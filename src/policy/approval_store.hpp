#pragma once
// The approval and grant store: the rows of `approvals` and `approval_consumptions`.
//
// Each function is one statement (two for `list_grants_for_panel` and the granted branch of
// `mark_resolved`, two in one transaction for `draw_grant`) on a pooled connection; it blocks, so coroutines call it through
// `co_await pool.run(...)`. Database and parse errors are returned unchanged; nothing is logged
// or retried. Conditions that must hold under concurrency (a still pending approval, enough
// budget left on a grant) are part of the statement that changes the row, so concurrent callers
// never resolve a row twice or draw more than a grant holds. "Now" is taken once per call from
// `clock`. Thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "store/db_error.hpp"
#include "store/pool.hpp"

namespace quillbeck::policy::approval_store {

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kGranted = "granted";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kConsumed = "consumed";
inline constexpr std::string_view kExpired = "expired";

// A pending approval, as created and as listed for the panel.
struct ApprovalRow {
  std::string id;  // "qba_" + time-ordered UUID, made by the caller
  core::UtcTime created_at;
  core::UtcTime expires_at;  // created_at + ttl_seconds while pending
  std::string agent_id;
  std::string requested_action;
  std::int64_t estimated_cost_cents = 0;
  std::optional<std::string> justification;
  std::string scope_predicate;  // compact JSON of the ScopePredicate the grant applies to
  std::int64_t ttl_seconds = 300;
  std::int64_t valid_for_seconds = 3600;

  friend bool operator==(const ApprovalRow&, const ApprovalRow&) = default;
};

// An approval as a budget.
struct GrantRow {
  std::string id;
  std::string agent_id;
  std::string requested_action;
  std::string scope_predicate;
  std::int64_t estimated_cost_cents = 0;
  std::optional<std::int64_t> remaining_cents;  // NULL until granted
  core::UtcTime expires_at;
  std::string status;

  friend bool operator==(const GrantRow&, const GrantRow&) = default;
};

// One draw from a grant.
struct ConsumptionRow {
  std::string id;  // "qbc_" + time-ordered UUID, made by the caller
  std::string approval_id;
  std::optional<std::string> request_id;  // absent on the SDK check path until linked
  std::int64_t amount_cents = 0;
  core::UtcTime consumed_at;
  std::string source;  // "proxy", "sdk_check" or "inline_hold"
};

struct DecrementResult {
  std::int64_t remaining_cents = 0;
  bool consumed = false;  // the draw used the grant up (status "consumed")

  friend bool operator==(const DecrementResult&, const DecrementResult&) = default;
};

using core::Clock;
using core::SystemClock;

[[nodiscard]] store::DbResult<void> insert_pending(const store::Pool& pool, const ApprovalRow& row);
[[nodiscard]] store::DbResult<std::optional<std::string>> get_status(const store::Pool& pool,
                                                                     std::string_view id);
[[nodiscard]] store::DbResult<std::optional<std::string>> get_agent_id(const store::Pool& pool,
                                                                       std::string_view id);
// Pending rows, oldest first; one unreadable time fails the whole call.
[[nodiscard]] store::DbResult<std::vector<ApprovalRow>> list_pending(const store::Pool& pool);

// Grants (budget = estimated cost, valid for valid_for_seconds from now) or denies a pending
// approval. A row that is unknown or no longer pending is left alone without an error; the
// result tells whether this call resolved the row.
[[nodiscard]] store::DbResult<bool> mark_resolved(const store::Pool& pool, std::string_view id,
                                                  bool granted,
                                                  std::optional<std::string> resolver_user_id,
                                                  const Clock& clock = SystemClock::instance());

// A pending row whose request went away becomes "expired" (resolved now, no budget); true when
// this call changed it, false when it was unknown or no longer pending.
[[nodiscard]] store::DbResult<bool> withdraw_pending(const store::Pool& pool, std::string_view id,
                                                     const Clock& clock = SystemClock::instance());

// Pending rows whose wait has ended become "timeout"; returns how many.
[[nodiscard]] store::DbResult<std::uint64_t> expire_stale(
    const store::Pool& pool, const Clock& clock = SystemClock::instance());
// Granted rows with a budget whose validity has ended become "expired"; returns how many.
[[nodiscard]] store::DbResult<std::uint64_t> expire_granted(
    const store::Pool& pool, const Clock& clock = SystemClock::instance());

// The agent's grants that can be drawn from now, oldest first.
[[nodiscard]] store::DbResult<std::vector<GrantRow>> list_consumable(
    const store::Pool& pool, std::string_view agent_id,
    const Clock& clock = SystemClock::instance());
// The row as a grant, whatever its status.
[[nodiscard]] store::DbResult<std::optional<GrantRow>> get_grant(const store::Pool& pool,
                                                                 std::string_view id);

// Draws `amount_cents` from a grant in one compare-and-swap statement: all of it or nothing.
// None when nothing was drawn (amount <= 0, unknown, not granted, not enough left, expired).
// A draw that leaves zero marks the grant "consumed" by `request_id` (none when empty).
[[nodiscard]] store::DbResult<std::optional<DecrementResult>> cas_decrement(
    const store::Pool& pool, std::string_view id, std::int64_t amount_cents,
    std::string_view request_id, const Clock& clock = SystemClock::instance());

[[nodiscard]] store::DbResult<void> insert_consumption(const store::Pool& pool,
                                                       const ConsumptionRow& row);

// A draw and its consumption row in one transaction: draws `row.amount_cents` from grant
// `row.approval_id` as `cas_decrement` does and, when something was drawn, inserts `row`. When
// the insert fails the draw is rolled back, so a grant never loses budget without a record of
// where it went. None when nothing was drawn (and no row was written).
[[nodiscard]] store::DbResult<std::optional<DecrementResult>> draw_grant(
    const store::Pool& pool, const ConsumptionRow& row, std::string_view request_id,
    const Clock& clock = SystemClock::instance());
// Sets the consumption's request id when it has none yet; returns the rows changed (0 or 1).
[[nodiscard]] store::DbResult<std::uint64_t> link_consumption_event(
    const store::Pool& pool, std::string_view request_id, std::string_view consumption_id);

// Every granted row (oldest first), then at most `limit` consumed or expired ones (most
// recently granted first); a withdrawn approval, which never had a budget, is no grant.
[[nodiscard]] store::DbResult<std::vector<GrantRow>> list_grants_for_panel(const store::Pool& pool,
                                                                           std::int64_t limit);

// A stored time: RFC 3339 with any offset, converted to UTC.
[[nodiscard]] store::DbResult<core::UtcTime> parse_rfc3339(std::string_view text);

// A GrantRow from the eight grant columns, with `expires_at` parsed.
[[nodiscard]] store::DbResult<GrantRow> grant_from_tuple(
    std::string id, std::string agent_id, std::string requested_action, std::string scope_predicate,
    std::int64_t estimated_cost_cents, std::optional<std::int64_t> remaining_cents,
    std::string_view expires_at, std::string status);

}  // namespace quillbeck::policy::approval_store
