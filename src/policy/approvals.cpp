/*
 * Turns human approvals into budget: one path parks a request until its approval row is decided,
 * the other charges a request to a grant that already exists. create_and_wait reserves the id if
 * asked, inserts the row and polls it; the result can carry the reservation on to the caller, to
 * be kept until consume_inline_grant has drawn the grant or withdraw_hold has ended the row.
 * try_consume checks the same in-memory set before a draw, while consume_inline_grant does not,
 * which is how a holder gets at its own reserved grant. Statements run as jobs on the pool, and an
 * event is sent after the job it reports.
 */
#include "policy/approvals.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <set>
#include <utility>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "policy/approval_store.hpp"

namespace quillbeck::policy {
namespace {

namespace asio = boost::asio;
namespace store_approvals = approval_store;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLogTarget = "quillbeck_approvals";

// Makes the id here, ahead of the insert, so try_consume can return it without reading the row
// back.
store_approvals::ConsumptionRow consumption_row(std::string approval_id,
                                                std::optional<std::string> request_id,
                                                std::int64_t amount, ConsumptionSource source,
                                                const core::Clock& clock) {
  store_approvals::ConsumptionRow row;
  row.id = core::make_generated_id(core::kConsumptionIdPrefix);
  row.approval_id = std::move(approval_id);
  row.request_id = std::move(request_id);
  row.amount_cents = amount;
  row.consumed_at = clock.now();
  row.source = std::string(as_str(source));
  return row;
}

// Sleeps `d`, ending early when `stop` or `cancel` fires. True when the sleep ran its full
// length.
asio::awaitable<bool> sleep_unless_stopped(std::chrono::milliseconds d,
                                           const core::CancellationToken& stop,
                                           const core::CancellationToken& cancel) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple turns an aborted wait into an error code in the result, so losing the race below does
  // not throw.
  auto sleep = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto stopped = stop.cancelled();
  auto cancelled = cancel.cancelled();
  auto which = co_await (std::move(sleep) || std::move(stopped) || std::move(cancelled));
  // The index tells which wait finished first, but a token may fire at nearly the same moment as
  // the timer. Reading both tokens again makes such a tie count as stopped.
  co_return which.index() == 0 && !stop.is_cancelled() && !cancel.is_cancelled();
}

// The approval ids whose grant is reserved for the request holding it.
struct Reservations {
  std::mutex mu;  // guards ids
  // The transparent comparison lets held() look up a string_view without building a string.
  // Entries are not counted: two reservations of one id would share an entry, and the first
  // release would end both.
  std::set<std::string, std::less<>> ids;
};
Reservations& reservations() {
  // Built on first use, and the language makes that initialisation thread-safe.
  static Reservations r;
  return r;
}

}  // namespace

GrantReservation::GrantReservation(std::string approval_id) : id_(std::move(approval_id)) {
  if (id_.empty()) return;
  auto& r = reservations();
  std::lock_guard lock(r.mu);
  r.ids.insert(id_);
}

// Calling this twice is harmless: the first call empties id_, so the destructor that runs after an
// explicit release returns at once.
void GrantReservation::release() noexcept {
  if (id_.empty()) return;
  auto& r = reservations();
  {
    std::lock_guard lock(r.mu);
    if (auto it = r.ids.find(id_); it != r.ids.end()) r.ids.erase(it);
  }
  id_.clear();
}

// The answer is a snapshot. A true may turn false as soon as the lock is dropped, which costs a
// caller no more than a skipped grant.
bool GrantReservation::held(std::string_view approval_id) {
  auto& r = reservations();
  std::lock_guard lock(r.mu);
  return r.ids.find(approval_id) != r.ids.end();
}

std::string_view as_str(ConsumptionSource s) noexcept {
  switch (s) {
    case ConsumptionSource::kProxy:
      return "proxy";
    case ConsumptionSource::kSdkCheck:
      return "sdk_check";
    case ConsumptionSource::kInlineHold:
      return "inline_hold";
  }
  // Reached by a value outside the enumerators. With no default case above, compilers can still
  // warn when a new enumerator is left out.
  return "proxy";
}

std::string_view as_str(HoldOutcome o) noexcept {
  switch (o) {
    case HoldOutcome::kGranted:
      return "granted";
    case HoldOutcome::kDenied:
      return "denied";
    case HoldOutcome::kTimeout:
      return "timeout";
    case HoldOutcome::kCancelled:
      return "cancelled";
  }
  return "timeout";
}

// Tries the listed grants in the order the store returns them and stops at the first successful
// draw. `ctx` and `axes` are references used after suspension points, so the caller must keep them
// alive until the coroutine ends.
asio::awaitable<store::DbResult<std::optional<Consumption>>> try_consume(
    const ApprovalContext& ctx, const core::ScopeAxes& axes, std::int64_t amount_cents,
    std::optional<std::string> request_id, ConsumptionSource source) {
  using Out = store::DbResult<std::optional<Consumption>>;
  // Needed before the budget test below: with -5, a grant of 400 is not "less than" the amount and
  // would go on to the draw.
  if (amount_cents <= 0) co_return Out(std::nullopt);
  const store::Pool pool = ctx.pool;
  const core::Clock* clock = ctx.clock;
  auto list_job = [pool, clock, agent = axes.agent_id.as_str()] {
    return store_approvals::list_consumable(pool, agent, *clock);
  };
  auto grants = co_await pool.run(std::move(list_job));
  if (!grants) co_return core::Err(std::move(grants).error());

  for (auto& grant : *grants) {
    auto scope = core::scope_from_json_text(grant.scope_predicate);
    if (!scope) {
      core::logger(kLogTarget)
          ->warn("unparseable grant scope predicate; skipping (fail-closed) approval_id={} error={}",
                 grant.id, scope.error());
      continue;
    }
    if (!scope->matches(axes)) continue;
    // The whole amount must fit: 600 against 500 skips the grant, 500 against 500 passes. The
    // figure comes from the listing and may be stale, so draw_grant has the last word.
    if (!grant.remaining_cents || *grant.remaining_cents < amount_cents) continue;
    // A hold's grant is its own request's until that request has drawn it. The reservation is
    // made before the row exists, so a grant listed here that is not reserved never will be.
    if (GrantReservation::held(grant.id)) continue;

    // The draw and its consumption row are one transaction: a grant never loses budget without
    // a record of where it went.
    auto row = consumption_row(grant.id, request_id, amount_cents, source, *clock);
    // The row is built anew for each grant tried, and request_id is copied, not moved, because a
    // lost draw goes on to the next grant and needs it again.
    auto draw_job = [pool, clock, row, by = request_id.value_or(std::string())] {
      return store_approvals::draw_grant(pool, row, by, *clock);
    };
    auto drawn = co_await pool.run(std::move(draw_job));
    // A store error ends the whole search, unlike an empty result, which moves on to the next
    // grant.
    if (!drawn) co_return core::Err(std::move(drawn).error());
    if (!*drawn) continue;  // lost a race, or the grant expired meanwhile

    ctx.events.send(events::PanelEvent::ApprovalConsumed{grant.id, (*drawn)->remaining_cents});
    co_return Out(Consumption{grant.id, row.id, amount_cents, (*drawn)->remaining_cents,
                              (*drawn)->consumed});
  }
  co_return Out(std::nullopt);
}

// The request and both tokens are taken by value, so they live in the coroutine frame for the
// whole wait; `ctx` is a reference and must outlive it.
asio::awaitable<store::DbResult<HoldResult>> create_and_wait(const ApprovalContext& ctx,
                                                             HoldRequest req,
                                                             core::CancellationToken stop,
                                                             core::CancellationToken cancel) {
  using Out = store::DbResult<HoldResult>;
  const store::Pool pool = ctx.pool;
  // Read once, so created_at and expires_at lie exactly the ttl apart.
  const auto now = ctx.clock->now();
  const auto ttl_seconds = static_cast<std::int64_t>(req.ttl.count());

  store_approvals::ApprovalRow row;
  row.id = core::make_generated_id(core::kApprovalIdPrefix);
  row.created_at = now;
  row.expires_at = core::plus_seconds(now, ttl_seconds);
  row.agent_id = std::move(req.agent_id);
  row.requested_action = std::move(req.requested_action);
  row.estimated_cost_cents = req.estimated_cost_cents;
  row.justification = std::move(req.justification);
  row.scope_predicate = std::move(req.scope_predicate_json);
  row.ttl_seconds = ttl_seconds;
  row.valid_for_seconds = req.valid_for_seconds;
  // Copied now because `row` is moved into the insert job, while the id is needed until the end.
  const std::string id = row.id;
  // Nobody waits for a decision any more: no row is made.
  if (cancel.is_cancelled()) co_return Out(HoldResult{id, HoldOutcome::kCancelled, {}});
  GrantReservation reservation;
  if (req.reserve_grant) reservation = GrantReservation(id);

  auto insert_job = [pool, row = std::move(row)] {
    return store_approvals::insert_pending(pool, row);
  };
  // On failure the local reservation is destroyed with the frame, so no id stays reserved for a
  // row that was not written.
  if (auto inserted = co_await pool.run(std::move(insert_job)); !inserted) {
    co_return core::Err(std::move(inserted).error());
  }
  ctx.events.send(events::PanelEvent::ApprovalCreated{id});

  // The deadline runs on the monotonic clock; the sleep comes before each read, so a decision
  // made just before the deadline is still seen by the read after the last sleep.
  const auto deadline = std::chrono::steady_clock::now() + req.ttl;
  // A sleep is not cut to the time left, so the wait may overrun by about one interval plus a
  // read. A ttl of zero skips the loop: the row is written, never polled, and reported as
  // kTimeout.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!co_await sleep_unless_stopped(ctx.poll_interval, stop, cancel)) {
      // Tested first, so `cancel` wins when both tokens have fired; `stop` alone falls through to
      // the kTimeout result.
      if (cancel.is_cancelled()) {
        co_return Out(HoldResult{id, HoldOutcome::kCancelled, std::move(reservation)});
      }
      break;
    }
    auto status_job = [pool, id] { return store_approvals::get_status(pool, id); };
    auto status = co_await pool.run(std::move(status_job));
    if (!status) co_return core::Err(std::move(status).error());
    // No status came back for the id; polling goes on until the deadline.
    if (!*status) continue;
    if (**status == store_approvals::kGranted) {
      ctx.events.send(events::PanelEvent::ApprovalResolved{id, "granted"});
      co_return Out(HoldResult{id, HoldOutcome::kGranted, std::move(reservation)});
    }
    if (**status == store_approvals::kDenied) {
      ctx.events.send(events::PanelEvent::ApprovalResolved{id, "denied"});
      // A denied row leaves no budget to protect, so the result carries an empty reservation and
      // the local one ends here.
      co_return Out(HoldResult{id, HoldOutcome::kDenied, {}});
    }
    if (**status == store_approvals::kTimeout) {
      co_return Out(HoldResult{id, HoldOutcome::kTimeout, {}});
    }
  }
  // The row may still be pending and be granted later, so the reservation goes to the caller, who
  // decides when other requests may draw.
  co_return Out(HoldResult{id, HoldOutcome::kTimeout, std::move(reservation)});
}

asio::awaitable<store::DbResult<bool>> withdraw_hold(const ApprovalContext& ctx,
                                                     std::string approval_id, std::string reason) {
  const store::Pool pool = ctx.pool;
  const core::Clock* clock = ctx.clock;
  // The id is copied because the log line and the event still need it after the job.
  auto job = [pool, clock, id = approval_id] {
    return store_approvals::withdraw_pending(pool, id, *clock);
  };
  auto done = co_await pool.run(std::move(job));
  if (!done) co_return core::Err(std::move(done).error());
  if (*done) {
    core::logger(kLogTarget)
        ->info("approval withdrawn approval_id={} reason={}", approval_id, reason);
    ctx.events.send(events::PanelEvent::ApprovalResolved{std::move(approval_id), "expired"});
  }
  co_return store::DbResult<bool>(*done);
}

// The views are read again after suspension points, so the text behind them must stay alive until
// the coroutine ends.
asio::awaitable<store::DbResult<void>> consume_inline_grant(const ApprovalContext& ctx,
                                                            std::string_view approval_id,
                                                            std::string_view request_id) {
  using Out = store::DbResult<void>;
  const store::Pool pool = ctx.pool;
  const core::Clock* clock = ctx.clock;
  auto get_job = [pool, id = std::string(approval_id)] {
    return store_approvals::get_grant(pool, id);
  };
  auto grant = co_await pool.run(std::move(get_job));
  if (!grant) co_return core::Err(std::move(grant).error());
  if (!*grant || (*grant)->status != store_approvals::kGranted || !(*grant)->remaining_cents ||
      *(*grant)->remaining_cents <= 0) {
    co_return Out();
  }
  // Takes what is left, not the estimate: a grant with 250 remaining is drawn by 250, down to 0.
  const std::int64_t amount = *(*grant)->remaining_cents;
  auto row = consumption_row(std::string(approval_id), std::string(request_id), amount,
                             ConsumptionSource::kInlineHold, *clock);
  auto draw_job = [pool, clock, row, by = std::string(request_id)] {
    return store_approvals::draw_grant(pool, row, by, *clock);
  };
  auto drawn = co_await pool.run(std::move(draw_job));
  if (!drawn) co_return core::Err(std::move(drawn).error());
  // The budget was there at the read above but went before this draw. Nothing was taken here, so
  // no event is sent.
  if (!*drawn) {
    core::logger(kLogTarget)
        ->warn("inline grant already drained by a parallel draw; proceeding (human-approved) "
               "approval_id={}",
               approval_id);
    co_return Out();
  }
  ctx.events.send(
      events::PanelEvent::ApprovalConsumed{std::string(approval_id), (*drawn)->remaining_cents});
  co_return Out();
}

}  // namespace quillbeck::policy
