// The EWMA arithmetic, the per-call check with its message and roundings, the cooldowns, and the
// stored baselines with the start-up seeding.
#include "anomaly/detector.hpp"

#include <gtest/gtest.h>

#include "anomaly/baselines.hpp"
#include "store/test_support.hpp"

namespace quillbeck::anomaly {
namespace {

// Leaves ewma_alpha at 0.3 and enabled at true, so a test states just the threshold, minimum count
// or cooldown it depends on.
AnomalyCfg cfg(double k = 3.0, std::uint64_t min_n = 20, std::int64_t cooldown_ms = 60'000) {
  AnomalyCfg c;
  c.sensitivity_k = k;
  c.min_observations = min_n;
  c.cooldown_ms = cooldown_ms;
  return c;
}

// Traces two folds by hand: 100 sets the mean with zero variance, then 200 gives d = 100, mean 100
// + 0.3 * 100 = 130 and variance 0.7 * (0 + 30 * 100) = 2100. The rest pins what flag_high
// refuses, in the order it tests: count, spread, threshold.
TEST(BaselineTest, UpdateStdAndFlag) {
  Baseline b;
  b.update(100, 0.3);
  EXPECT_EQ(b, (Baseline{100, 0, 1}));
  b.update(200, 0.3);
  EXPECT_DOUBLE_EQ(b.mean, 130);
  EXPECT_DOUBLE_EQ(b.var, 2100);
  EXPECT_EQ(b.count, 2u);
  EXPECT_EQ((Baseline{0, -4, 3}).std(), 0);
  EXPECT_EQ((Baseline{0, std::nan(""), 3}).std(), 0);
  const Baseline ten{100, 100, 20};
  EXPECT_FALSE(ten.flag_high(500, 3, 21));                    // too few observations
  EXPECT_FALSE((Baseline{100, 0, 50}).flag_high(1e9, 3, 0));  // no spread
  EXPECT_FALSE(ten.flag_high(130, 3, 20));                    // z == k exactly
  // (131 - 100) / 10 rounds to the same double as the literal 3.1, so exact equality holds here.
  EXPECT_EQ(*ten.flag_high(131, 3, 20), 3.1);
  // A count of 0 passes a minimum of 0, so it is the zero deviation that stops the empty baseline.
  EXPECT_FALSE((Baseline{}).flag_high(5, 3, 0));  // empty baseline with min 0
}

// Runs one table through check_event with k = 3 and a minimum of 20. The first three agents cannot
// be judged at any cost: one has no baseline, one is a single observation short, one has no
// spread. For a1, z is (cost - 100) / 10, so 140 gives 4.0, and 160 gives 6.0, which is exactly 2k
// and already a warning.
TEST(DetectorTest, CheckEventGradesAndWords) {
  AnomalyDetector d(cfg());
  d.set_event_baseline("a1", Baseline{100, 100, 20});  // sd 10
  d.set_event_baseline("few", Baseline{100, 100, 19});
  d.set_event_baseline("flat", Baseline{100, 0, 50});
  struct Case {
    const char* agent;
    std::int64_t cost;
    std::optional<Severity> severity;
    std::string message;
  };
  const Case cases[] = {
      {"nobody", 1'000'000, std::nullopt, ""},
      {"few", 1'000'000, std::nullopt, ""},
      {"flat", 1'000'000, std::nullopt, ""},
      {"a1", 130, std::nullopt, ""},  // z == k
      {"a1", 50, std::nullopt, ""},   // below the mean
      {"a1", 140, Severity::kInfo,
       "call cost 140\u00a2 is 4.0\u03c3 above agent's typical 100\u00a2"},
      {"a1", 160, Severity::kWarning,
       "call cost 160\u00a2 is 6.0\u03c3 above agent's typical 100\u00a2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + std::to_string(c.cost));
    auto det = d.check_event(c.agent, c.cost);
    // Must be an ASSERT: the dereferences below need both optionals to agree on holding a value.
    ASSERT_EQ(det.has_value(), c.severity.has_value());
    if (!det) continue;
    EXPECT_EQ(det->severity, *c.severity);
    EXPECT_EQ(det->message, c.message);
    EXPECT_EQ(det->observed_cents, c.cost);
    EXPECT_EQ(det->baseline_mean_cents, 100);
    EXPECT_EQ(det->kind, AnomalyKind::kEventCost);
  }
  EXPECT_EQ(d.event_baseline("a1"), (Baseline{100, 100, 20}));  // checks change nothing
  // Switching the detector off silences check_event even for z = 90, but should_alert does not
  // look at the flag and still grants a first alert.
  auto off = cfg();
  off.enabled = false;
  AnomalyDetector disabled(off);
  disabled.set_event_baseline("a1", Baseline{100, 100, 20});
  EXPECT_FALSE(disabled.check_event("a1", 1000));
  EXPECT_TRUE(disabled.should_alert("a1", AnomalyKind::kEventCost, 0));
}

TEST(DetectorTest, TheTwoRoundingsOfTheMean) {
  // The stored mean rounds halves away from zero; the printed one to the even digit.
  AnomalyDetector d(cfg(3.0, 1));
  // The minimum of 1 lets this baseline of five observations be judged. The mean 120.5 and z = 8.5
  // / 2 = 4.25 are both exact in binary, so they are true ties and the output shows the rounding
  // rule: 121 stored, but 120 and 4.2 printed.
  d.set_event_baseline("a1", Baseline{120.5, 4, 5});  // sd 2
  auto det = d.check_event("a1", 129);                // z = 4.25
  ASSERT_TRUE(det);
  EXPECT_EQ(det->baseline_mean_cents, 121);
  EXPECT_EQ(det->message, "call cost 129\u00a2 is 4.2\u03c3 above agent's typical 120\u00a2");
  EXPECT_EQ(round_mean_cents(-0.5), -1);
  EXPECT_EQ(round_mean_cents(121.5), 122);
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so these values
  // need an explicit result: 0 for NaN, the nearest limit for the others.
  EXPECT_EQ(round_mean_cents(std::nan("")), 0);
  EXPECT_EQ(round_mean_cents(1e30), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(round_mean_cents(-1e30), std::numeric_limits<std::int64_t>::min());
}

// Follows one agent through a 1000 ms cooldown. The grant at 6000 is recorded; the refusals at 100
// and 6999 are not, which is why 7000, exactly 1000 after the last grant, passes. Had a refusal
// moved the stamp to 6999, that last call would fail.
TEST(DetectorTest, Cooldowns) {
  AnomalyDetector d(cfg(3.0, 20, 1000));
  EXPECT_TRUE(d.should_alert("a1", AnomalyKind::kEventCost, 5000));
  EXPECT_FALSE(d.should_alert("a1", AnomalyKind::kEventCost, 5999));
  EXPECT_TRUE(d.should_alert("a1", AnomalyKind::kDailySpend, 5999));  // kinds are independent
  EXPECT_TRUE(d.should_alert("a2", AnomalyKind::kEventCost, 5999));
  EXPECT_TRUE(d.should_alert("a1", AnomalyKind::kEventCost, 6000));  // exactly the cooldown
  EXPECT_FALSE(d.should_alert("a1", AnomalyKind::kEventCost, 100));  // clock went back
  EXPECT_FALSE(d.should_alert("a1", AnomalyKind::kEventCost, 6999));
  EXPECT_TRUE(d.should_alert("a1", AnomalyKind::kEventCost, 7000));
  // With a zero cooldown a repeat in the same millisecond passes, since 0 ms have to elapse, while
  // 9 after 10 is still refused as a clock that went back.
  AnomalyDetector zero(cfg(3.0, 20, 0));
  EXPECT_TRUE(zero.should_alert("a", AnomalyKind::kEventCost, 10));
  EXPECT_TRUE(zero.should_alert("a", AnomalyKind::kEventCost, 10));
  EXPECT_FALSE(zero.should_alert("a", AnomalyKind::kEventCost, 9));
  EXPECT_TRUE(
      zero.should_alert("a", AnomalyKind::kEventCost, std::numeric_limits<std::int64_t>::max()));
}

// Seven seconds become 7000 ms and the disabled flag carries over. Weekday 7 is the first index
// past the array, so the write is dropped and the read gives the default; 6 is the last valid one,
// and writing it leaves day 0 alone.
TEST(DetectorTest, SettingsAndWeekdayBounds) {
  config::AnomalyDetectorCfg c;
  c.alert_cooldown_secs = 7;
  c.enabled = false;
  auto a = AnomalyCfg::from_parts(c);
  EXPECT_EQ(a.cooldown_ms, 7000);
  EXPECT_FALSE(a.enabled);
  EXPECT_DOUBLE_EQ(a.ewma_alpha, 0.3);
  AnomalyDetector d(a);
  d.set_daily_baseline("a1", 7, Baseline{1, 1, 1});
  EXPECT_EQ(d.daily_baseline("a1", 7), Baseline{});
  d.set_daily_baseline("a1", 6, Baseline{1, 1, 1});
  EXPECT_EQ(d.daily_baseline("a1", 6), (Baseline{1, 1, 1}));
  EXPECT_EQ(d.daily_baseline("a1", 0), Baseline{});
}

// Both upserts share agent, kind and bucket, so the second replaces the first instead of adding a
// row, and the query sees one line with the later stamp.
TEST(BaselinesStoreTest, UpsertLoadAndSeed) {
  store::testing::MigratedDb db;
  const auto& pool = *db.pool;
  const auto t1 = *core::parse_rfc3339("2026-03-01T00:00:00Z");
  ASSERT_TRUE(baselines::upsert(pool, "a1", AnomalyKind::kEventCost, "", Baseline{1, 2, 3}, t1));
  ASSERT_TRUE(baselines::upsert(pool, "a1", AnomalyKind::kEventCost, "", Baseline{4, 5, 6},
                                t1 + std::chrono::milliseconds(500)));
  EXPECT_EQ(store::testing::query_text(pool,
                                       "SELECT ewma_mean || '/' || ewma_var || '/' || "
                                       "sample_count || '/' || updated_at FROM "
                                       "anomaly_baselines"),
            "4.0/5.0/6/2026-03-01T00:00:00.500+00:00");
  // Six rows inserted behind the store's back, most with a bucket or kind that seeding must skip:
  // empty, out of range, negative, not a number, unknown kind. Only '+3' is accepted, as weekday
  // 3, and its count of -4 becomes 0.
  store::testing::exec_ok(
      pool,
      "INSERT INTO anomaly_baselines VALUES "
      "('b', 'daily_spend', '', 1, 1, 1, 't'), ('b', 'daily_spend', '7', 1, 1, 1, 't'),"
      "('b', 'daily_spend', '-1', 1, 1, 1, 't'), ('b', 'daily_spend', 'x', 1, 1, 1, 't'),"
      "('b', 'daily_spend', '+3', 9, 8, -4, 't'), ('b', 'hourly', '1', 1, 1, 1, 't')");
  auto rows = baselines::load_all(pool);
  ASSERT_TRUE(rows);
  // Loading does not filter: the one a1 row plus the six b rows arrive, and seed does the
  // skipping.
  EXPECT_EQ(rows->size(), 7u);
  AnomalyDetector d(cfg());
  baselines::seed(d, *rows);
  EXPECT_EQ(d.event_baseline("a1"), (Baseline{4, 5, 6}));
  EXPECT_EQ(d.daily_baseline("b", 3), (Baseline{9, 8, 0}));
  for (unsigned day : {0u, 1u, 2u, 4u, 5u, 6u}) EXPECT_EQ(d.daily_baseline("b", day), Baseline{});
  EXPECT_EQ(d.event_baseline("b"), Baseline{});
}

// Dropping the table makes the load fail. load_and_seed still returns normally, so the single
// warning is the only sign of the failure.
TEST(BaselinesStoreTest, AFailedLoadLeavesTheDetectorEmpty) {
  store::testing::MigratedDb db;
  store::testing::exec_ok(*db.pool, "DROP TABLE anomaly_baselines");
  auto log = store::testing::capture_target("quillbeck_daemon::wire");
  AnomalyDetector d(cfg());
  baselines::load_and_seed(d, *db.pool);
  EXPECT_EQ(log->count(spdlog::level::warn, "anomaly: failed to load baselines: "), 1u);
}

// Checks the stored column values, including that microseconds survive in ts. window_start is read
// through IS NULL because joining a NULL with || would turn the whole text into NULL.
TEST(BaselinesStoreTest, DetectionRow) {
  store::testing::MigratedDb db;
  Detection det{"m", 140, 100, 4.5, AnomalyKind::kEventCost, Severity::kInfo};
  const auto ts = *core::parse_rfc3339("2026-03-01T10:00:00.123456Z");
  ASSERT_TRUE(baselines::insert_detection(*db.pool, "id-1", ts, "a1", det, std::string("qbr_1"),
                                          std::nullopt));
  EXPECT_EQ(store::testing::query_text(
                *db.pool,
                "SELECT id || '|' || ts || '|' || agent_id || '|' || kind || '|' || severity || "
                "'|' || observed_cents || '|' || baseline_mean_cents || '|' || z_score || '|' || "
                "message || '|' || request_id || '|' || (window_start IS NULL) FROM "
                "anomaly_detections"),
            "id-1|2026-03-01T10:00:00.123456+00:00|a1|event_cost|info|140|100|4.5|m|qbr_1|1");
}

}  // namespace
}  // namespace quillbeck::anomaly
