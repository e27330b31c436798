/*
 * Runs the prunes, whole passes and the daily task against a migrated database and checks which
 * rows are left and what was logged. The first fixture holds a few rows placed around a one-day
 * cutoff and captures the log target; the second holds 25 old rows on a single connection, to
 * watch the chunk loop. Most tests use a manual clock fixed at kNow, while the daily task runs on
 * the system clock and so needs rows of its own.
 */
#include "audit/retention.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "store/test_support.hpp"

namespace quillbeck::audit {
namespace {

using namespace std::chrono_literals;
using store::testing::exec_ok;
using store::testing::query_int;
using store::testing::query_text;

const core::UtcTime kNow = core::UtcTime(std::chrono::seconds(1772366400));  // 2026-03-01 12:00

// The values are pasted into the SQL, so `id` and `ts` must not contain a single quote.
void add_event(const store::Pool& pool, const std::string& id, const std::string& ts) {
  store::testing::exec_ok(pool,
                          "INSERT INTO spend_events (id, ts, agent_id, provider, source, "
                          "estimated_cost_cents, decision, outcome) VALUES ('" +
                              id + "', '" + ts + "', 'a', 'p', 'proxy', 1, 'allowed', 'success')");
}
void add_detection(const store::Pool& pool, const std::string& id, const std::string& ts) {
  store::testing::exec_ok(pool,
                          "INSERT INTO anomaly_detections (id, ts, agent_id, kind, severity, "
                          "observed_cents, baseline_mean_cents, z_score, message) VALUES ('" +
                              id + "', '" + ts + "', 'a', 'event_cost', 'info', 1, 1, 1.0, 'm')");
}

// With one day kept, the cutoff from kNow is 2026-02-28T12:00:00: `old` and `just_before` lie
// before it, `at_cutoff` and `new` do not. Of the detections only `d_old` is past it.
class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.pool);
    log_ = store::testing::capture_target(retention::kLogTarget);
    add_event(pool(), "old", "2026-02-27T12:00:00+00:00");
    add_event(pool(), "at_cutoff", "2026-02-28T12:00:00+00:00");
    // One millisecond before the cutoff. As text the order is already settled at the hour, 11
    // against 12, so the fraction in one value and not the other does no harm.
    add_event(pool(), "just_before", "2026-02-28T11:59:59.999+00:00");
    add_event(pool(), "new", "2026-03-01T11:00:00+00:00");
    add_detection(pool(), "d_old", "2026-01-01T00:00:00+00:00");
    add_detection(pool(), "d_new", "2026-03-01T00:00:00+00:00");
  }
  const store::Pool& pool() { return *db_.pool; }

  store::testing::MigratedDb db_;
  core::ManualClock clock_{kNow};
  std::shared_ptr<store::testing::CaptureSink> log_;
};

TEST_F(RetentionTest, PrunesOlderRowsKeepsTheCutoffAndLogsOnlyDeletions) {
  retention::run_pass(pool(), 1, clock_);
  EXPECT_EQ(store::testing::query_text(pool(),
                                       "SELECT group_concat(id) FROM (SELECT id FROM spend_events "
                                       "ORDER BY id)"),
            "at_cutoff,new");
  EXPECT_EQ(store::testing::query_text(pool(), "SELECT group_concat(id) FROM anomaly_detections"),
            "d_new");
  EXPECT_EQ(log_->count(spdlog::level::info, "pruned 2 spend_events past retention"), 1u);
  EXPECT_EQ(log_->count(spdlog::level::info, "pruned 1 anomaly_detections past retention"), 1u);

  log_->clear();
  retention::run_pass(pool(), 1, clock_);  // nothing left to delete: nothing logged
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(RetentionTest, ZeroOrNegativeKeepsEverything) {
  // Both values take the early return in the prune, so a pass has no deletion and no failure to
  // log.
  for (std::int64_t days : {0, -3}) {
    EXPECT_EQ(*retention::prune_spend_events(pool(), days, clock_), 0u);
    EXPECT_EQ(*retention::prune_anomaly_detections(pool(), days, clock_), 0u);
    retention::run_pass(pool(), days, clock_);
  }
  EXPECT_EQ(store::testing::query_int(pool(), "SELECT count(*) FROM spend_events"), 4);
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(RetentionTest, FailureOfOnePruneDoesNotStopTheOther) {
  // The delete on spend_events now names a missing table and fails, while the detections table is
  // untouched.
  store::testing::exec_ok(pool(), "ALTER TABLE spend_events RENAME TO spend_events_moved");
  retention::run_pass(pool(), 1, clock_);
  EXPECT_EQ(log_->count(spdlog::level::warn, "retention prune (spend_events) failed: no such table"),
            1u);
  EXPECT_EQ(log_->count(spdlog::level::info, "pruned 1 anomaly_detections past retention"), 1u);
}

TEST_F(RetentionTest, CutoffBeforeTheTimeRangeSkipsThePass) {
  // That many days is over 11 million years, far before the earliest representable time.
  retention::run_pass(pool(), 4294967295LL, clock_);
  // Two warnings, because each prune works out its own cutoff and fails on its own.
  EXPECT_EQ(log_->count(spdlog::level::warn, "earliest representable time"), 2u);
  EXPECT_EQ(store::testing::query_int(pool(), "SELECT count(*) FROM spend_events"), 4);
  // The largest cutoff that still fits works.
  EXPECT_TRUE(retention::prune_spend_events(pool(), 100'000, clock_));
}

TEST_F(RetentionTest, DailyTaskRunsAPassAtOnceAndEndsWhenStopped) {
  // The task judges age by the system clock, so the fixture's rows, set around kNow, would give
  // results that depend on the day of the run. The dates below, 2001 and 2999, lie well to either
  // side.
  store::testing::exec_ok(pool(), "DELETE FROM spend_events; DELETE FROM anomaly_detections");
  add_event(pool(), "ancient", "2001-01-01T00:00:00+00:00");
  add_event(pool(), "future", "2999-01-01T00:00:00+00:00");
  add_detection(pool(), "d_ancient", "2001-01-01T00:00:00+00:00");
  boost::asio::io_context io;
  core::CancellationToken stop;
  // Spawned before the thread starts, since run() on a context without work returns at once.
  retention::spawn_retention(io.get_executor(), pool(), 1, stop);
  std::thread runner([&] { io.run(); });  // returns once the task has ended
  EXPECT_TRUE(store::testing::eventually(
      [&] { return store::testing::query_int(pool(), "SELECT count(*) FROM spend_events") == 1; }));
  // The detections are pruned last, so this line marks the end of the pass. Cancelling earlier
  // could make the pass return before its second prune.
  EXPECT_TRUE(store::testing::eventually(
      [&] { return log_->count(spdlog::level::info, "anomaly_detections past retention") == 1; }));
  stop.cancel();
  // The task is by now in, or about to enter, its day-long wait; join returns only if the cancel
  // cuts that wait short.
  runner.join();
  EXPECT_EQ(log_->count(spdlog::level::err, ""), 0u);
}

// A pool of one connection, so that a function registered on it is seen by every statement.
class ChunkedRetentionTest : public ::testing::Test {
 protected:
  ChunkedRetentionTest() : db_(one_connection()) {}
  // Static, as it is called while `db_` is still being constructed.
  static store::PoolOptions one_connection() {
    store::PoolOptions o;
    o.max_connections = 1;
    return o;
  }
  void SetUp() override {
    ASSERT_TRUE(db_.pool);
    for (int i = 0; i < 25; ++i) {
      add_event(pool(), "old" + std::to_string(i), "2026-01-01T00:00:00+00:00");
    }
    add_event(pool(), "new", "2026-03-01T11:00:00+00:00");
  }
  const store::Pool& pool() { return *db_.pool; }
  std::int64_t left() { return query_int(pool(), "SELECT count(*) FROM spend_events"); }

  store::testing::MigratedDb db_;
  core::ManualClock clock_{kNow};
};

TEST_F(ChunkedRetentionTest, DeletesChunkByChunkUntilNoneIsLeft) {
  retention::PruneOptions opts;
  opts.chunk_rows = 10;
  // Three deletes of 10, 10 and 5 rows; the total covers all of them, and the last one, being
  // short, ends the loop.
  EXPECT_EQ(*retention::prune_spend_events(pool(), 1, clock_, opts), 25u);
  EXPECT_EQ(left(), 1);
  EXPECT_EQ(query_int(pool(), "SELECT count(*) FROM spend_events WHERE id = 'new'"), 1);
}

TEST_F(ChunkedRetentionTest, StopsBetweenChunksOnceCancelled) {
  retention::PruneOptions opts;
  opts.chunk_rows = 10;
  // A function the delete calls for every row it removes cancels the token during the first
  // chunk: that chunk completes, the next never starts.
  {
    // The block gives the connection back before the next statements; it is the pool's only one,
    // so they would find none free.
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    // A copy of a token shares its state, so cancelling this one cancels `opts.stop`. SQLite owns
    // the heap copy from the call below on and frees it through the last callback, even if the
    // registration fails.
    auto* stop = new core::CancellationToken(opts.stop);
    ASSERT_EQ(
        sqlite3_create_function_v2(
            (*conn)->handle(), "stop_retention", 0, SQLITE_UTF8, stop,
            [](sqlite3_context* ctx, int, sqlite3_value**) {
              static_cast<core::CancellationToken*>(sqlite3_user_data(ctx))->cancel();
            },
            nullptr, nullptr, [](void* p) { delete static_cast<core::CancellationToken*>(p); }),
        SQLITE_OK);
  }
  // A TEMP trigger exists only on the connection that creates it, which is another reason for the
  // pool of one.
  exec_ok(pool(),
          "CREATE TEMP TRIGGER stop_on_delete AFTER DELETE ON spend_events "
          "BEGIN SELECT stop_retention(); END");
  // The trigger fires for each of the ten rows, but the token is read only before a chunk, so the
  // first delete runs to its end.
  EXPECT_EQ(*retention::prune_spend_events(pool(), 1, clock_, opts), 10u);
  // 25 old rows and one new make 26, less the 10 deleted.
  EXPECT_EQ(left(), 16);
  // A pass with the stopped token does not start the second prune either.
  retention::run_pass(pool(), 1, clock_, opts);
  EXPECT_EQ(left(), 16);
}

}  // namespace
}  // namespace quillbeck::audit
