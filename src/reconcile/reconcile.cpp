/*
 * Runs reconcilers one after another in a coroutine loop and logs how each pass ended, so one
 * failure doesn't keep the next reconciler from running. Sleeping and working are both raced
 * against the cancellation token. The two reconcilers here hand their database work to the pool as
 * a self-contained job and await its answer: one only reads and warns, the other empties a channel
 * and writes costs, one transaction per invoice.
 */
#include "reconcile/reconcile.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <variant>

#include "core/log.hpp"

namespace quillbeck::reconcile {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Waits for the pause; false when the token was cancelled first.
boost::asio::awaitable<bool> pause(std::chrono::milliseconds interval,
                                   const core::CancellationToken& cancel) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, interval);
  auto tick = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto stop = cancel.cancelled();
  auto which = co_await (std::move(stop) || std::move(tick));
  // Index 1 is the timer, the second operand. The token is checked again because both can become
  // ready together, and a winning tick must not start a pass after cancellation.
  co_return which.index() == 1 && !cancel.is_cancelled();
}

void log_result(std::string_view provider, const ReconcileResult& r) {
  auto log = core::logger(kLoopTarget);
  if (r) {
    log->info("reconcile pass completed provider={} rows_updated={} drift_alerts={}", provider,
              r->rows_updated, r->drift_alerts);
  } else {
    log->warn("reconcile failed provider={} error={}", provider, r.error().message);
  }
}

}  // namespace

boost::asio::awaitable<void> reconcile_loop(ReconcilerList reconcilers, store::Pool pool,
                                            std::chrono::milliseconds interval,
                                            core::CancellationToken cancel,
                                            const core::Clock& clock) {
  // A zero or negative interval would let the timer expire at once and the loop run without a
  // break.
  interval = std::max(interval, std::chrono::milliseconds(1));
  while (co_await pause(interval, cancel)) {
    // Taken once per pass, so the reconcilers share one start however long the earlier ones took.
    const core::UtcTime window_start = clock.now() - kWindow;
    for (const auto& r : reconcilers) {
      auto stop = cancel.cancelled();
      auto work = r->reconcile_window(pool, window_start);
      auto which = co_await (std::move(stop) || std::move(work));
      if (which.index() == 0) co_return;
      log_result(r->name(), std::get<1>(which));
      // Cancellation may arrive just as the work finishes: the result is still logged, but the
      // next reconciler isn't started.
      if (cancel.is_cancelled()) co_return;
    }
  }
}

// ---- Anthropic -------------------------------------------------------------------------------

boost::asio::awaitable<ReconcileResult> AnthropicReconciler::reconcile_window(
    const store::Pool& pool, core::UtcTime window_start) const {
  // A grace too large to represent counts as the start-up one.
  std::chrono::seconds grace = grace_;
  // The upper bound is 100 years of 365 days. A negative grace is replaced too, as it would move
  // the cutoff past the present.
  if (grace.count() < 0 || grace.count() > std::int64_t{100} * 365 * 86'400)
    grace = kAnthropicGrace;
  const std::string from = core::format_rfc3339(window_start);
  const std::string cutoff = core::format_rfc3339(clock_->now() - grace);
  auto job = [pool, from, cutoff]() -> store::DbResult<std::vector<std::string>> {
    auto conn = pool.acquire();
    if (!conn) return core::Err(std::move(conn).error());
    // The range includes the window start and excludes the cutoff. With a grace longer than the
    // window, say 90,000 s against 86,400 s, the cutoff lies before the start and no row matches.
    auto st = (*conn)->prepare(
        "SELECT request_id FROM spend_events WHERE provider = 'anthropic' AND "
        "actual_cost_cents IS NULL AND outcome IN ('success', 'kill_switched', "
        "'client_cancelled') AND ts >= ?1 AND ts < ?2 ORDER BY ts, id");
    if (!st) return core::Err(std::move(st).error());
    st->bind(1, from).bind(2, cutoff);
    std::vector<std::string> ids;
    while (true) {
      auto row = st->step();
      if (!row) return core::Err(std::move(row).error());
      if (!*row) break;
      auto id = st->opt_text(0);
      // A row without an id fails the whole pass, and the ids gathered so far are dropped before
      // any warning is logged.
      if (!id) {
        return core::Err(store::DbError{store::DbErrorKind::kParse, 0,
                                        "spend row without request_id past grace period"});
      }
      ids.push_back(std::move(*id));
    }
    return ids;
  };
  auto ids = co_await pool.run(std::move(job));
  if (!ids) co_return core::Err(ReconcileError::from(ids.error()));
  auto log = core::logger(kAnthropicTarget);
  // Nothing marks a row as reported, so it is warned about again in each pass until it gets a cost
  // or leaves the window.
  for (const auto& id : *ids) {
    log->warn(
        "spend row past grace period with null actual_cost_cents — usage stream likely truncated "
        "provider=anthropic request_id={}",
        id);
  }
  co_return ReconcileOutcome{0, ids->size()};
}

// ---- Stripe ----------------------------------------------------------------------------------

struct StripeReconciler::Drain {
  explicit Drain(PaymentEventReceiver r) : receiver(std::move(r)) {}
  std::mutex mu;  // guards receiver; one drain at a time (held only on a blocking thread)
  PaymentEventReceiver receiver;
};

StripeReconciler::StripeReconciler(PaymentEventReceiver receiver)
    : drain_(std::make_shared<Drain>(std::move(receiver))) {}

std::vector<std::int64_t> split_amount(std::int64_t amount, std::size_t rows) {
  if (rows == 0) return {};
  const auto n = static_cast<std::int64_t>(rows);
  // Division truncates toward zero, so a negative amount works the same way: -100 over 3 gives
  // base -33 and remainder -1, hence -34, -33, -33.
  const std::int64_t base = amount / n;
  std::int64_t rem = amount % n;  // same sign as amount, |rem| < n
  std::vector<std::int64_t> out(rows, base);
  const std::int64_t step = rem < 0 ? -1 : 1;
  for (std::size_t i = 0; rem != 0; ++i, rem -= step) out[i] += step;
  return out;
}

namespace {

struct LineResult {
  std::string line_id;
  std::int64_t amount = 0;
  std::uint64_t rows = 0;
};

// Applies one invoice in one transaction: every line, or none.
store::DbResult<std::vector<LineResult>> apply_invoice(const store::Pool& pool,
                                                       const InvoiceFinalized& item) {
  return pool.transaction_blocking(
      [&item](store::Connection& c) -> store::DbResult<std::vector<LineResult>> {
        std::vector<LineResult> out;
        for (const auto& line : item.lines) {
          // SQLite's json_extract raises an error on malformed JSON. The CASE yields NULL for such
          // tags, which equals no line id, so one bad row can't fail the invoice.
          auto sel = c.cached(
              "SELECT id FROM spend_events WHERE "
              "CASE WHEN json_valid(tags) THEN json_extract(tags, '$.stripe_invoice_line_id') END "
              "= ?1 ORDER BY ts, id");
          if (!sel) return core::Err(std::move(sel).error());
          sel->bind(1, line.line_id);
          // Ids are collected before any update because the split needs the number of rows first.
          std::vector<std::string> ids;
          while (true) {
            auto row = sel->step();
            if (!row) return core::Err(std::move(row).error());
            if (!*row) break;
            ids.push_back(sel->text(0));
          }
          const auto shares = split_amount(line.amount_cents, ids.size());
          for (std::size_t i = 0; i < ids.size(); ++i) {
            auto up = c.cached("UPDATE spend_events SET actual_cost_cents = ?1 WHERE id = ?2");
            if (!up) return core::Err(std::move(up).error());
            // The cost is overwritten, not added to, so applying the same invoice again gives the
            // same values.
            up->bind(1, shares[i]).bind(2, ids[i]);
            if (auto r = up->run(); !r) return core::Err(std::move(r).error());
          }
          out.push_back({line.line_id, line.amount_cents, ids.size()});
        }
        return out;
      });
}

}  // namespace

boost::asio::awaitable<ReconcileResult> StripeReconciler::reconcile_window(
    const store::Pool& pool, core::UtcTime /*window_start*/) const {
  // The job shares ownership of the drain, so the receiver stays alive while the job exists, even
  // if the reconciler is destroyed.
  auto job = [pool, drain = drain_]() -> ReconcileResult {
    auto log = core::logger(kStripeTarget);
    std::lock_guard lock(drain->mu);
    ReconcileOutcome outcome;
    while (auto item = drain->receiver.try_receive()) {
      auto applied = apply_invoice(pool, *item);
      if (!applied) {
        // Going back to the head keeps the invoices in order, and later ones wait until this one
        // succeeds. Invoices applied earlier in the pass stay applied, but their row counts are
        // lost because the error replaces the outcome.
        drain->receiver.push_front(std::move(*item));
        return core::Err(ReconcileError::from(applied.error()));
      }
      for (const auto& line : *applied) {
        if (line.rows > 0) {
          outcome.rows_updated += line.rows;
        } else {
          // An unmatched line is no failure: the invoice counts as applied and isn't tried again.
          log->warn(
              "stripe line item has no matching spend_event row (schema slot reserved; expected "
              "pre-billing-plan) provider=stripe invoice_id={} line_id={} amount_cents={}",
              item->invoice_id, line.line_id, line.amount);
        }
      }
    }
    return outcome;
  };
  co_return co_await pool.run(std::move(job));
}

}  // namespace quillbeck::reconcile
