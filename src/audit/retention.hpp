#pragma once
// Retention: deletes spend events and anomaly detections older than a number of days, once at
// start-up and then once a day.
//
// keep_days of 0 or less keeps everything (no statement runs). The cutoff is now minus
// keep_days whole days, written in the stored time form; rows stamped before it are deleted,
// rows stamped exactly at it stay. A cutoff before the representable time range is an error
// (the pass is skipped with a warning), never a wrapped value.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "core/time.hpp"
#include "store/db_error.hpp"
#include "store/pool.hpp"

namespace quillbeck::audit::retention {

inline constexpr const char* kLogTarget = "quillbeck_daemon::wire";

// Blocking; the number of rows deleted.
[[nodiscard]] store::DbResult<std::uint64_t> prune_spend_events(
    const store::Pool& pool, std::int64_t keep_days,
    const core::Clock& clock = core::SystemClock::instance());
[[nodiscard]] store::DbResult<std::uint64_t> prune_anomaly_detections(
    const store::Pool& pool, std::int64_t keep_days,
    const core::Clock& clock = core::SystemClock::instance());

// One pass: both prunes, one after the other (a failure of the first does not stop the second),
// each result logged (INFO when rows were deleted, WARN on failure, nothing otherwise). Blocking.
void run_pass(const store::Pool& pool, std::int64_t keep_days,
              const core::Clock& clock = core::SystemClock::instance());

// The daily task: a pass at once, then one every 24 hours, forever; passes run on the pool's
// blocking threads.
boost::asio::awaitable<void> retention_task(store::Pool pool, std::int64_t keep_days);

// Spawns the daily task on `executor`, detached; it ends only with its executor.
void spawn_retention(boost::asio::any_io_executor executor, store::Pool pool,
                     std::int64_t keep_days);

}  // namespace quillbeck::audit::retention
