// The anomaly tick over a real database: the fold-once rule (also after a failed write and a
// restart), the event-baseline rebuild, today's check with its rows, alerts and live events,
// and the loop's timing and log lines.
#include "anomaly/tick.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "alerts/test_transport.hpp"
#include "anomaly/loop.hpp"
#include "http/test_util.hpp"
#include "store/test_support.hpp"

namespace quillbeck::anomaly::tick {
namespace {

using store::testing::exec_ok;
using store::testing::query_int;
using store::testing::query_text;

// The parse result is dereferenced unchecked, so each literal passed here must be valid RFC 3339.
core::UtcTime at(const char* t) { return *core::parse_rfc3339(t); }

// 2026-03-03 is a Tuesday (weekday 1); the day before a Monday (weekday 0).
const core::UtcTime kNow = at("2026-03-03T00:00:30Z");

using Recorder = alerts::testing::RecordingTransport;

// Gives each test its own migrated database, detector and alert recorder. Tests drive run_tick
// with a time they choose, so the day boundaries they check do not depend on the wall clock.
class TickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.pool);
    AnomalyCfg cfg;
    // The outlier tests seed baselines with a count of exactly 20, the fewest observations this
    // setting lets the detector judge by.
    cfg.min_observations = 20;
    deps_.emplace(TickDeps{*db_.pool, std::make_shared<AnomalyDetector>(cfg),
                           alerts::AlertDispatcher::make({recorder_}, *db_.pool, io_.executor()),
                           events_});
  }
  // The arguments are pasted into the SQL unescaped, so they must hold no quotes. Without an
  // actual cost the column is NULL and the estimate is what counts.
  void add(const std::string& agent, const std::string& ts, std::int64_t estimate,
           std::optional<std::int64_t> actual = std::nullopt, const char* outcome = "success") {
    exec_ok(*db_.pool,
            "INSERT INTO spend_events (id, ts, agent_id, provider, source, "
            "estimated_cost_cents, actual_cost_cents, decision, outcome) VALUES ('e" +
                std::to_string(++seq_) + "', '" + ts + "', '" + agent + "', 'openai', 'proxy', " +
                std::to_string(estimate) + ", " + (actual ? std::to_string(*actual) : "NULL") +
                ", 'allowed', '" + outcome + "')");
  }
  // Runs one tick to its end. An error fails the test but does not stop it, and yields an empty
  // report; a test that expects an error calls run_tick itself.
  TickReport tick(TickMemory& memory, core::UtcTime now = kNow) {
    auto r = store::testing::sync(run_tick(*deps_, memory, now));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : TickReport{};
  }

  // The pool's threads post completions to io_'s context: the context outlives them.
  http::testing::IoThreads io_;
  store::testing::MigratedDb db_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  events::PanelEventSender events_;
  // Optional because it can be built only once SetUp has found the pool open. Declared after what
  // it is built from, so it is destroyed first.
  std::optional<TickDeps> deps_;
  int seq_ = 0;
};

TEST_F(TickTest, DisabledTickDoesNothing) {
  AnomalyCfg off;
  off.enabled = false;
  deps_->detector = std::make_shared<AnomalyDetector>(off);
  // Spend from yesterday that an enabled tick would fold, so the empty report below comes from the
  // switch and not from a lack of data.
  add("a1", "2026-03-02T10:00:00+00:00", 100);
  TickMemory m;
  EXPECT_EQ(tick(m), TickReport{});
  EXPECT_EQ(query_int(*db_.pool, "SELECT COUNT(*) FROM anomaly_baselines"), 0);
}

TEST_F(TickTest, YesterdayIsFoldedOncePerAgentAndDay) {
  add("a1", "2026-03-02T10:00:00+00:00", 100);
  add("a1", "2026-03-02T23:59:59.999+00:00", 70, 50);  // the actual cost counts
  // Only successes are summed: 100 + 50 = 150, with this 999 left out.
  add("a1", "2026-03-02T11:00:00+00:00", 999, std::nullopt, "upstream_error");
  add("a2", "2026-03-02T11:00:00+00:00", 5, std::nullopt, "cap_blocked");  // no success: no fold
  TickMemory m;
  EXPECT_EQ(tick(m).daily_baselines_folded, 1u);
  // Bucket 0 is Monday, the weekday of the folded day and not of the tick. A first observation
  // becomes the mean as it is, with variance 0 and count 1.
  EXPECT_EQ(deps_->detector->daily_baseline("a1", 0), (Baseline{150, 0, 1}));
  EXPECT_EQ(deps_->detector->daily_baseline("a2", 0), Baseline{});
  EXPECT_EQ(query_text(*db_.pool,
                       "SELECT bucket || '|' || ewma_mean || '|' || updated_at FROM "
                       "anomaly_baselines WHERE kind = 'daily_spend'"),
            "0|150.0|2026-03-03T00:00:30+00:00");
  // The key is the agent and the UTC midnight that starts the folded day.
  EXPECT_EQ(m.folded.count({"a1", "2026-03-02T00:00:00+00:00"}), 1u);
  // A later tick of the same day, and the first tick after a restart, fold nothing.
  EXPECT_EQ(tick(m, kNow + std::chrono::minutes(5)).daily_baselines_folded, 0u);
  // An empty memory stands for a new process: that the day is already folded has to come from what
  // was stored. The tick then notes it in the memory, hence the size of 1 below.
  TickMemory restarted;
  EXPECT_EQ(tick(restarted, kNow + std::chrono::minutes(10)).daily_baselines_folded, 0u);
  EXPECT_EQ(restarted.folded.size(), 1u);
  EXPECT_EQ(deps_->detector->daily_baseline("a1", 0).count, 1u);
}

TEST_F(TickTest, AFailedFoldWriteChangesNothingAndTheDayIsFoldedOnceLater) {
  add("a1", "2026-03-02T10:00:00+00:00", 150);
  deps_->detector->set_daily_baseline("a1", 0, Baseline{100, 0, 1});
  // The trigger aborts daily rows only; event_cost rows can still be written.
  exec_ok(*db_.pool,
          "CREATE TRIGGER no_daily BEFORE INSERT ON anomaly_baselines "
          "WHEN NEW.kind = 'daily_spend' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  TickMemory m;
  auto failed = store::testing::sync(run_tick(*deps_, m, kNow));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("disk full"), std::string::npos);
  // The detector may change only once the write has succeeded. Had it kept the new mean of 115,
  // the retry would fold 150 again and reach 115 + 0.3 * 35 = 125.5 with count 3.
  EXPECT_EQ(deps_->detector->daily_baseline("a1", 0), (Baseline{100, 0, 1}));
  // A day noted here despite the failed write would be skipped by the retry, and its spend lost.
  EXPECT_TRUE(m.folded.empty());
  exec_ok(*db_.pool, "DROP TRIGGER no_daily");
  EXPECT_EQ(tick(m, kNow + std::chrono::minutes(5)).daily_baselines_folded, 1u);
  const Baseline once = deps_->detector->daily_baseline("a1", 0);
  EXPECT_EQ(once.count, 2u);
  EXPECT_DOUBLE_EQ(once.mean, 115);  // 100 + 0.3 * 50, folded exactly once
}

TEST_F(TickTest, EventBaselinesAreRebuiltFromTheLastDay) {
  // A stale baseline that the rebuild must replace, not extend: extending it would give a count of
  // 104 instead of 5.
  deps_->detector->set_event_baseline("a1", Baseline{1, 1, 99});
  deps_->detector->set_event_baseline("idle", Baseline{7, 7, 7});
  // Written newest first: the fold follows the rows' times, not the order of the writes.
  const std::int64_t costs[] = {100, 700, 300, 200, 900};
  for (int i = 4; i >= 0; --i) {
    add("a1", "2026-03-02T0" + std::to_string(i + 1) + ":00:00+00:00", costs[i]);
  }
  add("a1", "2026-03-01T23:00:00+00:00", 100000);  // older than 24 hours
  TickMemory m;
  EXPECT_EQ(tick(m).event_baselines_updated, 1u);
  const Baseline b = deps_->detector->event_baseline("a1");
  Baseline expected;
  // A moving average depends on the order of its inputs, so the expected value is built oldest
  // first; the exact comparison holds only if the tick applies the same updates in the same order.
  for (auto c : costs) expected.update(static_cast<double>(c), deps_->detector->cfg().ewma_alpha);
  EXPECT_EQ(b, expected);
  EXPECT_EQ(b.count, 5u);
  EXPECT_EQ(query_text(*db_.pool,
                       "SELECT sample_count FROM anomaly_baselines WHERE "
                       "agent_id = 'a1' AND kind = 'event_cost' AND bucket = ''"),
            "5");
  // An agent without events in the window keeps its baseline and is not in the updated count.
  EXPECT_EQ(deps_->detector->event_baseline("idle"), (Baseline{7, 7, 7}));
}

TEST_F(TickTest, TodaysOutliersBecomeRowsAlertsAndLiveEvents) {
  // With sd 10, z is (spend - 100) / 10. The edge case of 130 puts k at 3, so 140 is a warning and
  // 170, past 2k = 6, is critical.
  const Baseline tuesday{100, 100, 20};  // sd 10
  for (const char* a : {"warn", "crit", "edge", "low"})
    deps_->detector->set_daily_baseline(a, 1, tuesday);
  add("warn", "2026-03-03T00:00:10+00:00", 140);  // z 4
  add("crit", "2026-03-03T00:00:10+00:00", 170);  // z 7 >= 2k
  // The limit itself is not an outlier: z must exceed k.
  add("edge", "2026-03-03T00:00:10+00:00", 130);  // z == k
  // z is -8 here: spending far below the mean is not reported.
  add("low", "2026-03-03T00:00:10+00:00", 20);
  add("new", "2026-03-03T00:00:10+00:00", 5000);  // no baseline
  auto sub = events_.subscribe();
  TickMemory m;
  EXPECT_EQ(tick(m).detections, 2u);
  EXPECT_EQ(query_text(*db_.pool,
                       "SELECT ts || '|' || kind || '|' || severity || '|' || observed_cents || "
                       "'|' || baseline_mean_cents || '|' || z_score || '|' || message || '|' || "
                       "(request_id IS NULL) || '|' || window_start || '|' || length(id) FROM "
                       "anomaly_detections WHERE agent_id = 'warn'"),
            "2026-03-03T00:00:30+00:00|daily_spend|warning|140|100|4.0|agent spent 140\u00a2 "
            "today, 4.0\u03c3 above its typical 100\u00a2 for this weekday|1|"
            "2026-03-03T00:00:00+00:00|36");
  EXPECT_EQ(
      query_text(*db_.pool, "SELECT severity FROM anomaly_detections WHERE agent_id = 'crit'"),
      "critical");
  // The live events are already queued when the tick returns, so they are drained without waiting.
  std::vector<std::string> live;
  while (auto e = sub.try_recv()) live.push_back(e->to_json_text());
  EXPECT_EQ(
      live,
      (std::vector<std::string>{
          R"({"kind":"anomaly_detected","agent_id":"crit","anomaly_kind":"daily_spend","severity":"critical"})",
          R"({"kind":"anomaly_detected","agent_id":"warn","anomaly_kind":"daily_spend","severity":"warning"})"}));
  // Alerts are delivered on the io threads after the tick, so their arrival is polled for.
  ASSERT_TRUE(store::testing::eventually([&] { return recorder_->alerts().size() == 2; }));
  for (const auto& a : recorder_->alerts()) {
    EXPECT_EQ(a.kind, alerts::AlertKind::kSpendAnomaly);
    if (a.payload["agent_id"] != "warn") continue;
    EXPECT_EQ(a.severity, alerts::Severity::kWarning);
    // Parsing and dumping the expected text gives it the same key order and character encoding as
    // the payload's dump.
    EXPECT_EQ(
        a.payload.dump(),
        nlohmann::json::parse(
            R"({"agent_id":"warn","kind":"daily_spend","message":"agent spent 140\u00a2 today, )"
            R"(4.0\u03c3 above its typical 100\u00a2 for this weekday","observed_cents":140,)"
            R"("z_score":4.0})")
            .dump());
  }
  // A second tick within the cooldown stores nothing more.
  EXPECT_EQ(tick(m, kNow + std::chrono::minutes(5)).detections, 0u);
  EXPECT_EQ(query_int(*db_.pool, "SELECT COUNT(*) FROM anomaly_detections"), 2);
}

TEST_F(TickTest, DaysAndWeekdaysAreUtc) {
  EXPECT_EQ(day_start(kNow), at("2026-03-03T00:00:00Z"));
  EXPECT_EQ(dow(kNow), 1u);
  EXPECT_EQ(dow(at("2026-03-01T23:59:59.999Z")), 6u);
  EXPECT_EQ(dow(at("2026-03-02T00:00:00Z")), 0u);
  // A zero interval is raised to one second, which keeps the loop from spinning.
  EXPECT_EQ(tick_interval(0), std::chrono::seconds(1));
  EXPECT_EQ(tick_interval(300), std::chrono::seconds(300));
}

TEST_F(TickTest, LoopTicksOneIntervalAfterStartUntilCancelled) {
  deps_->detector->set_daily_baseline("warn", 1, Baseline{100, 100, 20});
  add("warn", "2026-03-03T00:00:10+00:00", 140);
  auto log = store::testing::capture_target(kTickTarget);
  // The clock stays at kNow, so each tick sees the same day; only the wait between ticks runs in
  // real time.
  core::ManualClock clock(kNow);
  {
    // A long interval cancelled at once never ticks.
    core::CancellationToken cancel;
    cancel.cancel();
    io_.run(anomaly_loop(std::chrono::hours(1), *deps_, cancel, clock));
    EXPECT_EQ(query_int(*db_.pool, "SELECT COUNT(*) FROM anomaly_baselines"), 0);
  }
  core::CancellationToken cancel;
  std::promise<void> done;
  auto fut = done.get_future();
  boost::asio::co_spawn(io_.executor(),
                        anomaly_loop(std::chrono::milliseconds(5), *deps_, cancel, clock),
                        [&](std::exception_ptr) { done.set_value(); });
  // The detection is 140 against a mean of 100 (z 4). The one baseline is the agent's event_cost;
  // with no spend on Monday there is no daily fold.
  ASSERT_TRUE(log->wait_for([](const core::testing::LogLine& l) {
    return l.level == spdlog::level::info &&
           l.message == "anomaly tick: 1 detection(s), 1 baseline(s) updated";
  }));
  // Makes the following ticks fail, which the loop must report as a warning.
  exec_ok(*db_.pool, "DROP TABLE spend_events");
  ASSERT_TRUE(log->wait_for([](const core::testing::LogLine& l) {
    return l.level == spdlog::level::warn && l.message.rfind("anomaly tick: ", 0) == 0;
  }));
  cancel.cancel();
  // Waits for the coroutine to end before the token and the clock it was given go out of scope.
  fut.get();
  // More ticks may have run before the table was dropped; having nothing new to detect, they must
  // add no info line.
  EXPECT_EQ(log->count(spdlog::level::info, "anomaly tick:"), 1u);
}

}  // namespace
}  // namespace quillbeck::anomaly::tick
