/*
 * Tests the expiry pass and the periodic loops against a migrated database. The single-pass tests
 * call expire_once directly with a manual clock, so the edges of expiry are exact. The loop tests
 * spawn the coroutine on I/O threads, cancel its token and wait on a promise set at completion, so
 * that the loop is finished before the database goes away. Results are read back from the rows and
 * from captured log lines.
 */
#include "daemon/periodic.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include "http/test_util.hpp"
#include "store/test_support.hpp"

namespace quillbeck::daemon::periodic {
namespace {

using store::testing::exec_ok;
using store::testing::MigratedDb;
using store::testing::query_text;

const core::UtcTime kNow = *core::parse_rfc3339("2026-03-10T12:00:00Z");

// `remaining` goes into the statement unquoted, so "NULL" stores a null and "50" a number.
void approval(const store::Pool& pool, const std::string& id, const std::string& status,
              core::UtcTime expires, const std::string& remaining) {
  exec_ok(pool,
          "INSERT INTO approvals (id, created_at, expires_at, agent_id, requested_action, "
          "estimated_cost_cents, scope_predicate, status, remaining_cents) VALUES ('" +
              id + "', '2026-03-10T11:00:00+00:00', '" + core::format_rfc3339(expires) +
              "', 'a1', 'spend', 100, '{}', '" + status + "', " + remaining + ")");
}

// A missing row gives an empty string, which matches none of the expected statuses.
std::string status_of(const store::Pool& pool, const std::string& id) {
  return query_text(pool, "SELECT status FROM approvals WHERE id = '" + id + "'").value_or("");
}

TEST(ExpirerTest, OnePassTimesOutStalePendingRowsAndExpiresSpentGrants) {
  MigratedDb db;
  core::testing::LogCapture logs({kExpirerTarget});
  auto* sink = &logs.sink();
  core::ManualClock clock(kNow);
  using std::chrono::seconds;
  // The rows cover both sides of each rule: one second past expiry, exactly at expiry, and still
  // ahead.
  approval(*db.pool, "p_past", "pending", kNow - seconds(1), "NULL");
  approval(*db.pool, "p_now", "pending", kNow, "NULL");
  approval(*db.pool, "g_past", "granted", kNow - seconds(1), "50");
  approval(*db.pool, "g_null", "granted", kNow - seconds(1), "NULL");
  approval(*db.pool, "g_future", "granted", kNow + seconds(60), "50");

  expire_once(*db.pool, clock);
  EXPECT_EQ(status_of(*db.pool, "p_past"), "timeout");
  EXPECT_EQ(query_text(*db.pool, "SELECT resolved_at FROM approvals WHERE id = 'p_past'"),
            core::format_rfc3339(kNow));
  // Expiry is strict: a row whose expiry equals the current time is not yet stale.
  EXPECT_EQ(status_of(*db.pool, "p_now"), "pending");
  EXPECT_EQ(status_of(*db.pool, "g_past"), "expired");
  // A grant past its expiry but with a null remaining amount is left alone.
  EXPECT_EQ(status_of(*db.pool, "g_null"), "granted");
  EXPECT_EQ(status_of(*db.pool, "g_future"), "granted");
  const auto lines = sink->lines();
  // One line for each kind of change, with the pending approvals reported first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "expirer: timed out 1 stale pending approvals");
  EXPECT_EQ(lines[1].message, "expirer: expired 1 unconsumed grants");

  // A pass that changes nothing logs nothing.
  sink->clear();
  // The clock has not moved, so the row that expires exactly now still stays pending.
  expire_once(*db.pool, clock);
  EXPECT_TRUE(sink->lines().empty());
}

TEST(ExpirerTest, ADatabaseErrorOfOneStatementDoesNotStopTheOther) {
  MigratedDb db;
  core::testing::LogCapture logs({kExpirerTarget});
  auto* sink = &logs.sink();
  // The trigger refuses updates that set `resolved_at`, which makes the timeout statement fail
  // while the grant update goes through.
  exec_ok(*db.pool,
          "CREATE TRIGGER no_timeouts BEFORE UPDATE OF resolved_at ON approvals "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  approval(*db.pool, "p_past", "pending", kNow - std::chrono::seconds(1), "NULL");
  approval(*db.pool, "g_past", "granted", kNow - std::chrono::seconds(1), "50");
  core::ManualClock clock(kNow);
  expire_once(*db.pool, clock);
  // Exactly one warning shows that only one of the two statements failed.
  EXPECT_EQ(sink->count(spdlog::level::warn, "expirer: "), 1u);
  EXPECT_EQ(status_of(*db.pool, "g_past"), "expired");
}

TEST(ExpirerTest, TheLoopWaitsOneIntervalAndEndsWhenCancelled) {
  http::testing::IoThreads io;  // outlives the pool, whose threads post to it
  MigratedDb db;
  // The loop is started with its default system clock, so the expiry is set relative to the real
  // time.
  approval(*db.pool, "p_past", "pending", core::now_utc() - std::chrono::seconds(5), "NULL");
  core::CancellationToken cancel;
  std::promise<void> ended;
  boost::asio::co_spawn(boost::asio::make_strand(io.executor()),
                        expirer_loop(*db.pool, std::chrono::hours(1), cancel),
                        [&](std::exception_ptr) { ended.set_value(); });
  // With an interval of an hour no pass can be due yet, so the row must still be pending once the
  // loop has ended.
  cancel.cancel();
  ended.get_future().get();
  EXPECT_EQ(status_of(*db.pool, "p_past"), "pending");

  core::CancellationToken run;
  std::promise<void> ended2;
  boost::asio::co_spawn(boost::asio::make_strand(io.executor()),
                        expirer_loop(*db.pool, std::chrono::milliseconds(1), run),
                        [&](std::exception_ptr) { ended2.set_value(); });
  // The same row now serves the second loop. Its passes come at intervals of a millisecond on
  // other threads, so the test polls for the change.
  EXPECT_TRUE(
      store::testing::eventually([&] { return status_of(*db.pool, "p_past") == "timeout"; }));
  run.cancel();
  ended2.get_future().get();
}

TEST(SessionPrunerTest, APassRunsAtOnceAndCountsTheExpiredSessions) {
  http::testing::IoThreads io;  // outlives the pool, whose threads post to it
  MigratedDb db;
  core::testing::LogCapture logs({kPrunerTarget});
  auto* sink = &logs.sink();
  // The sessions below name user 1, so that row goes in first.
  exec_ok(*db.pool,
          "INSERT INTO users (id, username, pw_hash, created_at, updated_at) VALUES "
          "(1, 'ann', 'x', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  for (int i = 0; i < 4; ++i) {
    // Sessions 0 to 2 expired long ago and session 3 lies far in the future, which gives three to
    // prune and one to keep.
    const std::string expires = i < 3 ? "2000-01-01T00:00:00+00:00" : "2999-01-01T00:00:00+00:00";
    exec_ok(*db.pool,
            "INSERT INTO sessions (id, user_id, created_at, expires_at, last_seen_at) "
            "VALUES ('s" +
                std::to_string(i) + "', 1, '2000-01-01T00:00:00+00:00', '" + expires +
                "', '2000-01-01T00:00:00+00:00')");
  }
  core::CancellationToken cancel;
  std::promise<void> ended;
  boost::asio::co_spawn(boost::asio::make_strand(io.executor()),
                        session_pruner(*db.pool, 3600, cancel, std::chrono::hours(1)),
                        [&](std::exception_ptr) { ended.set_value(); });
  // The next pass is an hour away, so this line can only come from the immediate one. Waiting for
  // it before cancelling matters, because a token cancelled earlier could end the loop before its
  // first pass.
  ASSERT_TRUE(sink->wait_for([](const core::testing::LogLine& l) {
    return l.message == "pruned 3 expired sessions" && l.level == spdlog::level::debug;
  }));
  cancel.cancel();
  ended.get_future().get();
  EXPECT_EQ(store::testing::query_int(*db.pool, "SELECT COUNT(*) FROM sessions"), 1);
}

}  // namespace
}  // namespace quillbeck::daemon::periodic
