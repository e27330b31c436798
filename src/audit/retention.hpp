#pragma once
// Retention: deletes spend events and anomaly detections older than a number of days, once at
// start-up and then once a day, until the daemon stops.
//
// keep_days of 0 or less keeps everything (no statement runs). The cutoff is now minus
// keep_days whole days, written in the stored time form; rows stamped before it are deleted,
// rows stamped exactly at it stay. A cutoff before the representable time range is an error
// (the pass is skipped with a warning), never a wrapped value.
//
// Rows are deleted in chunks (5,000 by default), each its own transaction, so that the audit
// writer waits at most for one chunk; a pass stops between chunks once `stop` is cancelled.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "core/cancel.hpp"
#include "core/time.hpp"
#include "store/db_error.hpp"
#include "store/pool.hpp"

namespace quillbeck::audit::retention {

inline constexpr const char* kLogTarget = "quillbeck_daemon::wire";

struct PruneOptions {
  std::int64_t chunk_rows = 5'000;  // rows per delete statement (at least 1)
  core::CancellationToken stop;     // checked between chunks
};

// Blocking; the number of rows deleted (those of the chunks done when stopped early).
[[nodiscard]] store::DbResult<std::uint64_t> prune_spend_events(
    const store::Pool& pool, std::int64_t keep_days,
    const core::Clock& clock = core::SystemClock::instance(), const PruneOptions& opts = {});
[[nodiscard]] store::DbResult<std::uint64_t> prune_anomaly_detections(
    const store::Pool& pool, std::int64_t keep_days,
    const core::Clock& clock = core::SystemClock::instance(), const PruneOptions& opts = {});

// One pass: both prunes, one after the other (a failure of the first does not stop the second;
// a stop does), each result logged (INFO when rows were deleted, WARN on failure, nothing
// otherwise). Blocking.
void run_pass(const store::Pool& pool, std::int64_t keep_days,
              const core::Clock& clock = core::SystemClock::instance(),
              const PruneOptions& opts = {});

// The daily task: a pass at once, then one every 24 hours, until `stop` is cancelled; passes
// run on the pool's blocking threads.
boost::asio::awaitable<void> retention_task(store::Pool pool, std::int64_t keep_days,
                                            core::CancellationToken stop);

// Spawns the daily task on `executor`; it ends when `stop` is cancelled.
void spawn_retention(boost::asio::any_io_executor executor, store::Pool pool,
                     std::int64_t keep_days, core::CancellationToken stop);

}  // namespace quillbeck::audit::retention
