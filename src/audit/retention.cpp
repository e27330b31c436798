/*
 * Deletes rows older than a number of days from two tables, in bounded chunks. Both public prunes
 * go through one helper, which turns the day count into a text cutoff and repeats a limited delete
 * until a chunk comes back short. A pass runs the two prunes in turn and logs their results; the
 * daily task hands such passes to the pool's threads and sleeps in between. One cancellation token
 * serves both levels: the chunk loop reads it through the options, and the task's sleep is raced
 * against it.
 */
#include "audit/retention.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>

#include "audit/log.hpp"

namespace quillbeck::audit::retention {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// The cutoff is text because `ts` is compared as text in the delete. With a clock at 2026-03-01
// 12:00 and keep_days 1 it names 2026-02-28 12:00.
store::DbResult<std::string> cutoff_text(std::int64_t keep_days, const core::Clock& clock) {
  // Any int64 count of days, in nanoseconds, fits the wide count of a UtcTime.
  const core::UtcTime cutoff =
      clock.now() - core::UtcDuration(static_cast<core::UtcDuration::rep>(keep_days) *
                                      kSecondsPerDay * 1'000'000'000);
  if (cutoff < core::kMinUtcTime) {
    return core::Err(store::DbError{store::DbErrorKind::kParse, 0,
                                    "retention cutoff of " + std::to_string(keep_days) +
                                        " days lies before the earliest representable time"});
  }
  return core::format_rfc3339(cutoff);
}

// Deletes the rows of `table` stamped before the cutoff, `chunk_rows` per statement.
store::DbResult<std::uint64_t> prune(const store::Pool& pool, const char* table,
                                     std::int64_t keep_days, const core::Clock& clock,
                                     const PruneOptions& opts) {
  // Returns before the clock is read or a connection is taken.
  if (keep_days <= 0) return std::uint64_t{0};
  auto cutoff = cutoff_text(keep_days, clock);
  if (!cutoff) return core::Err(std::move(cutoff).error());
  // A chunk of 0 would delete nothing, and 0 < 0 never ends the loop below; a negative one would
  // lift SQLite's LIMIT and never end it either.
  const std::int64_t chunk = std::max<std::int64_t>(opts.chunk_rows, 1);
  // A table name cannot be a bound parameter, so it is joined into the text; the callers in this
  // file pass literals. The subquery carries the LIMIT, as plain SQLite builds accept none on
  // DELETE itself.
  const std::string sql = std::string("DELETE FROM ") + table + " WHERE id IN (SELECT id FROM " +
                          table + " WHERE ts < ?1 LIMIT ?2)";
  std::uint64_t total = 0;
  while (!opts.stop.is_cancelled()) {
    // Each chunk borrows a connection of its own, so the writer gets the lock in between.
    auto conn = pool.acquire();
    // An error in a later chunk returns only the error: rows of earlier chunks stay deleted, but
    // their count is dropped.
    if (!conn) return core::Err(std::move(conn).error());
    auto st = (*conn)->cached(sql);
    if (!st) return core::Err(std::move(st).error());
    st->bind(1, *cutoff).bind(2, chunk);
    if (auto r = st->run(); !r) return core::Err(std::move(r).error());
    const auto deleted = (*conn)->changes();
    total += static_cast<std::uint64_t>(deleted);
    // A short chunk means no old row was left. With 25 rows and a chunk of 10 the deletes remove
    // 10, 10 and 5; with 20 rows a third delete removes 0 and ends the loop.
    if (deleted < chunk) break;
  }
  return total;
}

}  // namespace

store::DbResult<std::uint64_t> prune_spend_events(const store::Pool& pool, std::int64_t keep_days,
                                                  const core::Clock& clock,
                                                  const PruneOptions& opts) {
  return prune(pool, "spend_events", keep_days, clock, opts);
}

store::DbResult<std::uint64_t> prune_anomaly_detections(const store::Pool& pool,
                                                        std::int64_t keep_days,
                                                        const core::Clock& clock,
                                                        const PruneOptions& opts) {
  return prune(pool, "anomaly_detections", keep_days, clock, opts);
}

void run_pass(const store::Pool& pool, std::int64_t keep_days, const core::Clock& clock,
              const PruneOptions& opts) {
  auto log = core::logger(kLogTarget);
  if (auto n = prune_spend_events(pool, keep_days, clock, opts); !n) {
    log->warn("retention prune (spend_events) failed: {}", n.error().message);
  } else if (*n > 0) {
    log->info("pruned {} spend_events past retention", *n);
  }
  // Without this return the second prune would delete nothing, but it would still work out its
  // cutoff and could log a warning.
  if (opts.stop.is_cancelled()) return;
  if (auto n = prune_anomaly_detections(pool, keep_days, clock, opts); !n) {
    log->warn("retention prune (anomaly) failed: {}", n.error().message);
  } else if (*n > 0) {
    log->info("pruned {} anomaly_detections past retention", *n);
  }
}

boost::asio::awaitable<void> retention_task(store::Pool pool, std::int64_t keep_days,
                                            core::CancellationToken stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  PruneOptions opts;
  opts.stop = stop;
  while (!stop.is_cancelled()) {
    auto pass = [&pool, keep_days, &opts] {
      run_pass(pool, keep_days, core::SystemClock::instance(), opts);
    };
    // `pass` holds references into this coroutine's frame, so the frame must outlive the job;
    // awaiting it here also keeps passes from overlapping.
    co_await pool.run(pass);
    // Counted from the last due time, not from now, so the length of a pass does not shift the
    // schedule: after a pass of 10 minutes the wait is 23 h 50 min.
    next += std::chrono::seconds(kSecondsPerDay);
    timer.expires_at(next);
    // as_tuple delivers the timer's error code as a value, so a cancelled wait does not throw.
    auto wait = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto stopped = stop.cancelled();
    // Whichever ends first cancels the other; the loop condition then tells a day gone by from a
    // stop.
    co_await (std::move(wait) || std::move(stopped));
  }
}

void spawn_retention(boost::asio::any_io_executor executor, store::Pool pool,
                     std::int64_t keep_days, core::CancellationToken stop) {
  // A strand of its own: the task races its timer against the token.
  boost::asio::co_spawn(boost::asio::make_strand(executor),
                        retention_task(std::move(pool), keep_days, std::move(stop)),
                        core::log_task_failure_handler(kLogTarget, "retention task ended"));
}

}  // namespace quillbeck::audit::retention
