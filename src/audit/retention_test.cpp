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

class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.pool);
    log_ = store::testing::capture_target(retention::kLogTarget);
    add_event(pool(), "old", "2026-02-27T12:00:00+00:00");
    add_event(pool(), "at_cutoff", "2026-02-28T12:00:00+00:00");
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
  for (std::int64_t days : {0, -3}) {
    EXPECT_EQ(*retention::prune_spend_events(pool(), days, clock_), 0u);
    EXPECT_EQ(*retention::prune_anomaly_detections(pool(), days, clock_), 0u);
    retention::run_pass(pool(), days, clock_);
  }
  EXPECT_EQ(store::testing::query_int(pool(), "SELECT count(*) FROM spend_events"), 4);
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(RetentionTest, FailureOfOnePruneDoesNotStopTheOther) {
  store::testing::exec_ok(pool(), "ALTER TABLE spend_events RENAME TO spend_events_moved");
  retention::run_pass(pool(), 1, clock_);
  EXPECT_EQ(log_->count(spdlog::level::warn, "retention prune (spend_events) failed: no such table"),
            1u);
  EXPECT_EQ(log_->count(spdlog::level::info, "pruned 1 anomaly_detections past retention"), 1u);
}

TEST_F(RetentionTest, CutoffBeforeTheTimeRangeSkipsThePass) {
  retention::run_pass(pool(), 4294967295LL, clock_);
  EXPECT_EQ(log_->count(spdlog::level::warn, "earliest representable time"), 2u);
  EXPECT_EQ(store::testing::query_int(pool(), "SELECT count(*) FROM spend_events"), 4);
  // The largest cutoff that still fits works.
  EXPECT_TRUE(retention::prune_spend_events(pool(), 100'000, clock_));
}

TEST_F(RetentionTest, DailyTaskRunsAPassAtOnce) {
  store::testing::exec_ok(pool(), "DELETE FROM spend_events; DELETE FROM anomaly_detections");
  add_event(pool(), "ancient", "2001-01-01T00:00:00+00:00");
  add_event(pool(), "future", "2999-01-01T00:00:00+00:00");
  add_detection(pool(), "d_ancient", "2001-01-01T00:00:00+00:00");
  boost::asio::io_context io;
  std::thread runner([&] {
    retention::spawn_retention(io.get_executor(), pool(), 1);
    io.run_for(std::chrono::seconds(30));
  });
  EXPECT_TRUE(store::testing::eventually(
      [&] { return store::testing::query_int(pool(), "SELECT count(*) FROM spend_events") == 1; }));
  EXPECT_TRUE(store::testing::eventually(
      [&] { return log_->count(spdlog::level::info, "anomaly_detections past retention") == 1; }));
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace quillbeck::audit
