/*
 * Runs the audit queries against a migrated test database and compares the decoded records, and
 * some of their JSON text, with values worked out by hand. Rows enter through add, which writes
 * spend_events directly; the queries are coroutines, and sync turns each one into a plain result
 * the test can inspect. One fixture owns the database and the query handle, and a second builds on
 * it with fixed rows for three teams, so that team scoping can be checked across many queries at
 * once. The scope clause and the percentile position need no storage and are tested as plain
 * functions.
 */
#include "audit/query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <set>

#include "store/test_support.hpp"

// The fixtures name only the fields a case is about; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillbeck::audit::query {
namespace {

using store::testing::exec_ok;
using store::testing::MigratedDb;
using namespace std::chrono_literals;

using store::testing::sync;

// 2026-03-01T12:00:00Z.
const core::UtcTime kT0 = core::from_unix_seconds(1772366400);
// A lower bound earlier than every row stored here, for cases where time must not decide what is
// seen.
const core::UtcTime kLongAgo = core::from_unix_seconds(0);

// The defaults describe an allowed, successful request with no actual cost, so an untouched row
// counts as a request but adds 0 to spend. Tests fill it with designated initializers, which must
// follow the declaration order, so moving a field breaks their calls.
struct Row {
  std::string id;
  core::UtcTime ts = kT0;
  std::string agent = "agent";
  std::string provider = "openai";
  std::optional<std::string> model = "gpt-4o";
  std::string outcome = "success";
  std::string decision = "allowed";
  // Non-zero on purpose of comparison: an estimate that slipped into a spend sum would change the
  // expected totals.
  std::int64_t estimated = 1000;
  std::optional<std::int64_t> actual;
  std::string tags = "{}";
  std::optional<std::string> app;
  std::optional<std::int64_t> team;
  std::optional<std::int64_t> duration;
  std::optional<std::int64_t> ttft;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
};

// GoogleTest builds a new fixture object for each test, so each test has its own db_ and starts
// without the rows of another.
class AuditQueryTest : public ::testing::Test {
 protected:
  AuditQueryTest() : q_(*db_.pool) {}
  const store::Pool& pool() const { return *db_.pool; }

  // The assertions return from this function only: a failed insert marks the test as failed, but
  // the caller carries on with the row absent. Keeping them in a void function also lets a fixture
  // constructor call it, where a fatal assertion could not stand directly.
  void add(const Row& r) {
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    // Parameter numbers do not match column positions: source is a literal and ?1 fills both id
    // and request_id, so 18 columns take 16 parameters. A new column needs its number checked
    // against the bind calls below.
    auto st = (*conn)->prepare(
        "INSERT INTO spend_events (id, ts, agent_id, provider, model, source, input_tokens, "
        "output_tokens, estimated_cost_cents, actual_cost_cents, decision, tags, request_id, "
        "duration_ms, outcome, peer_app, ttft_ms, team_id) VALUES (?1, ?2, ?3, ?4, ?5, 'proxy', "
        "?6, ?7, ?8, ?9, ?10, ?11, ?1, ?12, ?13, ?14, ?15, ?16)");
    ASSERT_TRUE(st) << st.error().message;
    // The time is stored as the RFC 3339 text that the queries compare, and absent optionals have
    // to reach the table as NULL for the cases about missing values to hold.
    st->bind(1, r.id)
        .bind(2, core::format_rfc3339(r.ts))
        .bind(3, r.agent)
        .bind(4, r.provider)
        .bind(5, r.model)
        .bind(6, r.input_tokens)
        .bind(7, r.output_tokens)
        .bind(8, r.estimated)
        .bind(9, r.actual)
        .bind(10, r.decision)
        .bind(11, r.tags)
        .bind(12, r.duration)
        .bind(13, r.outcome)
        .bind(14, r.app)
        .bind(15, r.ttft)
        .bind(16, r.team);
    auto done = st->run();
    ASSERT_TRUE(done) << done.error().message;
  }

  // Must stay declared before q_: members are initialized in declaration order, and q_ is built
  // from this object's pool.
  store::testing::MigratedDb db_;
  AuditQuery q_;
};

TEST(TeamScopeTest, ClauseAndVisibility) {
  struct Case {
    TeamScope scope;
    std::string clause;
  };
  // The ids appear in the order given, and an empty list becomes a condition that is never true
  // rather than no condition. The smallest 64-bit value is included because its sign cannot be
  // flipped without overflow, which would catch number formatting that negates first.
  for (const auto& c :
       {Case{TeamScope::unrestricted(), ""}, Case{TeamScope::teams({}), " AND 0 = 1"},
        Case{TeamScope::teams({3, 7}), " AND team_id IN (3,7)"},
        Case{TeamScope::teams({-2}), " AND team_id IN (-2)"},
        Case{TeamScope::teams({std::numeric_limits<std::int64_t>::min()}),
             " AND team_id IN (-9223372036854775808)"}}) {
    EXPECT_EQ(c.scope.and_clause(), c.clause);
  }
  EXPECT_TRUE(TeamScope::unrestricted().allows(std::nullopt));
  EXPECT_TRUE(TeamScope::unrestricted().allows(5));
  // A row without a team stays hidden from any restricted scope, which matches SQL, where NULL IN
  // (5) is not true.
  EXPECT_FALSE(TeamScope::teams({5}).allows(std::nullopt));
  EXPECT_TRUE(TeamScope::teams({5}).allows(5));
  EXPECT_FALSE(TeamScope::teams({5}).allows(6));
  EXPECT_FALSE(TeamScope::teams({}).allows(5));
}

TEST(PercentileIndexTest, Positions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::int64_t count;
    double fraction;
    std::int64_t k;
  };
  // With 10 values, 0.99 gives 0.99 * 9 = 8.91, cut to 8, so p99 is not the largest value. With
  // 101 values it gives exactly 99. Fractions outside 0 to 1 show the clamp: 2.0 gives 18, held to
  // 9, and -1.0 gives -9, held to 0.
  for (const Case c : {Case{10, 0.5, 4}, Case{10, 0.9, 8}, Case{10, 0.99, 8}, Case{1, 0.5, 0},
                       Case{1, 0.99, 0}, Case{101, 0.99, 99}, Case{101, 0.5, 50}, Case{2, 0.5, 0},
                       Case{2, 0.99, 0}, Case{2, 1.0, 1}, Case{10, 2.0, 9}, Case{10, -1.0, 0},
                       Case{10, nan, 0}, Case{10, inf, 9}, Case{10, -inf, 0}}) {
    EXPECT_EQ(percentile_index(c.count, c.fraction), c.k) << c.count << " " << c.fraction;
  }
}

// Three teams' worth of rows: team 1, team 2 and one without team, each with its own agent,
// application, model, provider and key, so every query shows whose rows it saw.
class ScopedQueryTest : public AuditQueryTest {
 protected:
  // Each team gets one successful row of 100 cents and one blocked row without a cost, so the
  // spend queries and the query for non-allowed rows both have something to find for it.
  ScopedQueryTest() {
    int n = 0;
    // Only the first element names the pair type; the list's type is deduced from it and the other
    // two convert to it.
    for (const auto& [team, name] : {std::pair<std::optional<std::int64_t>, std::string>{1, "t1"},
                                     {2, "t2"},
                                     {std::nullopt, "none"}}) {
      Row ok;
      ok.id = "ok-" + name;
      // The counter rises for each row, so the six rows lie one minute apart, from 12:00 to 12:05,
      // all in one hour bucket.
      ok.ts = kT0 + std::chrono::minutes(n++);
      ok.agent = "agent-" + name;
      ok.provider = "prov-" + name;
      ok.model = "model-" + name;
      ok.app = "app-" + name;
      ok.tags = R"({"key_id":"key-)" + name + R"("})";
      ok.team = team;
      ok.actual = 100;
      ok.duration = 10;
      ok.ttft = 5;
      add(ok);
      // The copy keeps team, names, tags and both latencies, so this row still counts in the
      // latency figures although it adds no spend.
      Row bad = ok;
      bad.id = "bad-" + name;
      bad.ts = kT0 + std::chrono::minutes(n++);
      bad.outcome = "cap_blocked";
      bad.decision = "blocked";
      bad.actual = std::nullopt;
      add(bad);
    }
  }

  // Every name one method call lets through, with the scope's team suffix cut off.
  std::set<std::string> seen_by(const TeamScope& s) {
    // A set, so the two rows of one team collapse into one entry per query, and row order does not
    // matter. The limit of 50 is above the six stored rows, which leaves the scope as the one
    // thing that can hide a row.
    std::set<std::string> out;
    // The member pointer picks the field to read, so one lambda serves all the record types. A
    // failed query is reported and adds nothing, which then also shows as a difference in the set.
    auto note = [&out](const std::string& kind, const auto& result, auto field) {
      EXPECT_TRUE(result) << kind;
      if (!result) return;
      for (const auto& r : *result) {
        // Keeps what follows the last dash: "agent-t1" becomes "t1". Without a dash, rfind gives
        // npos, and adding 1 wraps to 0, so a fixed name such as "(anonymous)" would be kept whole
        // and stand out.
        const std::string v = r.*field;
        out.insert(kind + ":" + v.substr(v.rfind('-') + 1));
      }
    };
    note("agent", sync(q_.per_agent(kLongAgo, 50, s)), &PerAgentRow::agent_id);
    note("app", sync(q_.per_app(kLongAgo, 50, s)), &PerAppRow::app);
    note("model", sync(q_.per_model(kLongAgo, 50, s)), &PerModelRow::model);
    note("provider", sync(q_.per_provider(kLongAgo, 50, s)), &PerProviderRow::provider);
    note("key", sync(q_.per_key(kLongAgo, 50, s)), &PerKeyRow::key_id);
    note("export", sync(q_.export_rows(kLongAgo, 50, s)), &ExportRow::agent_id);
    note("recent", sync(q_.recent_non_allowed(kLongAgo, 50, s)), &EventRow::agent_id);
    note("events", sync(q_.events_filtered(kLongAgo, {}, 50, s)), &EventRow::agent_id);
    return out;
  }
};

TEST_F(ScopedQueryTest, EveryQuerySeesOnlyTheScopesRows) {
  // Builds the expected set as each team combined with each kind. The kind names must equal the
  // labels used in seen_by, so a query added there needs its label here too.
  auto all_of = [](std::initializer_list<const char*> teams) {
    std::set<std::string> out;
    for (const char* t : teams) {
      for (const char* kind :
           {"agent", "app", "model", "provider", "key", "export", "recent", "events"}) {
        out.insert(std::string(kind) + ":" + t);
      }
    }
    return out;
  };
  struct Case {
    TeamScope scope;
    std::set<std::string> seen;
    std::int64_t total_cents;
    std::int64_t rows;
  };
  // Each team adds 100 cents and 2 rows, so the unrestricted scope expects 300 and 6, the row pair
  // without a team included. Team 3 has no rows and must look the same as an empty list.
  for (const auto& c :
       {Case{TeamScope::unrestricted(), all_of({"t1", "t2", "none"}), 300, 6},
        Case{TeamScope::teams({1}), all_of({"t1"}), 100, 2},
        Case{TeamScope::teams({2, 1}), all_of({"t1", "t2"}), 200, 4},
        Case{TeamScope::teams({3}), {}, 0, 0}, Case{TeamScope::teams({}), {}, 0, 0}}) {
    const std::string label = c.scope.and_clause();
    EXPECT_EQ(seen_by(c.scope), c.seen) << label;
    EXPECT_EQ(*sync(q_.period_total(kLongAgo, c.scope)), c.total_cents) << label;

    // The bucket sums must add up to the period total, which holds the series to the same scope
    // and outcome conditions as period_total.
    std::int64_t series_sum = 0;
    const auto series = sync(q_.period_series(kLongAgo, c.scope));
    ASSERT_TRUE(series);
    for (const auto& p : *series) series_sum += p.cost_cents;
    EXPECT_EQ(series_sum, c.total_cents) << label;

    auto stats = sync(q_.outcome_stats(kLongAgo, c.scope));
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->total, c.rows) << label;
    // Half of the rows in each scope are successful and the other half blocked, hence the
    // division.
    EXPECT_EQ(stats->success, c.rows / 2) << label;
    EXPECT_EQ(stats->blocked, c.rows / 2) << label;

    auto lat = sync(q_.latency_percentiles(kLongAgo, c.scope));
    ASSERT_TRUE(lat);
    EXPECT_EQ(lat->total_count, c.rows) << label;  // any outcome counts here
    EXPECT_EQ(lat->ttft_count, c.rows) << label;
  }
}

TEST_F(ScopedQueryTest, AnEmptyScopeGivesZerosAndNulls) {
  const auto none = TeamScope::teams({});
  EXPECT_EQ(*sync(q_.period_total(kLongAgo, none)), 0);
  EXPECT_TRUE(sync(q_.period_series(kLongAgo, none))->empty());
  // The default record doubles as the expected one: zero counts and no failure entries.
  EXPECT_EQ(*sync(q_.outcome_stats(kLongAgo, none)), OutcomeStats{});
  // With no values there is no position to look up, since percentile_index needs a count of at
  // least 1, so the percentiles stay absent instead of becoming 0.
  EXPECT_EQ(*sync(q_.latency_percentiles(kLongAgo, none)), LatencyPercentiles{});
  nlohmann::json j = *sync(q_.latency_percentiles(kLongAgo, none));
  EXPECT_EQ(j.dump(),
            R"({"total_count":0,"total_p50_ms":null,"total_p90_ms":null,"total_p99_ms":null,)"
            R"("ttft_count":0,"ttft_p50_ms":null,"ttft_p90_ms":null,"ttft_p99_ms":null})");
}

TEST_F(AuditQueryTest, SpendCountsOnlySuccessfulActualCosts) {
  // Agent "a" sums to 150 + 50 = 200. The estimate of 999 would be plain to see if it were used in
  // place of a cost.
  add({.id = "1", .agent = "a", .estimated = 999, .actual = 150});
  add({.id = "2", .agent = "a", .estimated = 999, .actual = 50});
  add({.id = "3", .agent = "no-cost", .estimated = 999});  // success, no actual
  // This agent's one row is filtered out before grouping, so it gets no group at all, unlike
  // "no-cost", whose successful row forms a group with 0.
  add({.id = "4", .agent = "failed", .outcome = "upstream_error", .actual = 70});
  add({.id = "5", .agent = "b", .actual = 300});
  // The empty braces make a scope without a team list, which is unrestricted. They differ from
  // TeamScope::teams({}), which sees nothing.
  auto rows = sync(q_.per_agent(kLongAgo, 50, {}));
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, (std::vector<PerAgentRow>{{"b", 300}, {"a", 200}, {"no-cost", 0}}));
  EXPECT_EQ(*sync(q_.period_total(kLongAgo, {})), 500);

  // Limits: at most `limit` groups, largest first; a negative limit is no limit.
  EXPECT_EQ(*sync(q_.per_agent(kLongAgo, 1, {})), (std::vector<PerAgentRow>{{"b", 300}}));
  // Zero is a real limit and returns no groups; only a negative value lifts it.
  EXPECT_TRUE(sync(q_.per_agent(kLongAgo, 0, {}))->empty());
  EXPECT_EQ(sync(q_.per_agent(kLongAgo, -1, {}))->size(), 3u);
}

TEST_F(AuditQueryTest, GroupsWithoutAKeyGetTheirFixedNames) {
  // The costs are powers of two, so each sum tells which rows it holds: 28 is 4 + 8 + 16, and 29
  // is all rows but the one costing 2.
  add({.id = "1", .model = std::nullopt, .actual = 1, .tags = "{}"});
  add({.id = "2", .model = "m", .actual = 2, .tags = R"({"key_id":"k1"})", .app = "app"});
  add({.id = "3", .actual = 4, .tags = R"({"key_id":42})"});  // not a string: no key
  // Tags that do not parse must not fail the whole statement; the row falls into the unattributed
  // group.
  add({.id = "4", .actual = 8, .tags = "not json"});
  add({.id = "5", .actual = 16, .tags = R"({"other":"k1"})"});
  EXPECT_EQ(*sync(q_.per_model(kLongAgo, 50, {})),
            (std::vector<PerModelRow>{{"gpt-4o", 28}, {"m", 2}, {"(unknown)", 1}}));
  EXPECT_EQ(*sync(q_.per_app(kLongAgo, 50, {})),
            (std::vector<PerAppRow>{{"(anonymous)", 29}, {"app", 2}}));
  EXPECT_EQ(*sync(q_.per_key(kLongAgo, 50, {})),
            (std::vector<PerKeyRow>{{"(unattributed)", 29}, {"k1", 2}}));
  EXPECT_EQ(*sync(q_.per_provider(kLongAgo, 50, {})),
            (std::vector<PerProviderRow>{{"openai", 31}}));
}

TEST_F(AuditQueryTest, SinceIsInclusiveAndTheFutureIsIncluded) {
  // One nanosecond early gives text starting 2026-03-01T11:59:59, which sorts before the bound.
  add({.id = "before", .ts = kT0 - 1ns, .actual = 1});
  add({.id = "at", .ts = kT0, .actual = 10});
  // Text comparison still orders this correctly: where the whole second has "+", the fraction has
  // ".", and "+" sorts before ".".
  add({.id = "frac", .ts = kT0 + 1ms, .actual = 100});
  add({.id = "future", .ts = kT0 + 24h * 365, .actual = 1000});
  // The sum is 10 + 100 + 1000, so the row exactly at the bound counts. Moving the bound by 1 ns
  // drops just that row, leaving 1100.
  EXPECT_EQ(*sync(q_.period_total(kT0, {})), 1110);
  EXPECT_EQ(*sync(q_.period_total(kT0 + 1ns, {})), 1100);
  EXPECT_EQ(sync(q_.export_rows(kT0, 50, {}))->size(), 3u);
}

TEST_F(AuditQueryTest, HourlySeries) {
  // Rows are added out of time order, so the ascending result has to come from the query. The
  // 13:00 bucket is 1 + 2 = 3, whether or not the stored time has a fraction.
  add({.id = "1", .ts = kT0 + 65min, .actual = 1});                 // 13:05
  add({.id = "2", .ts = kT0 + 115min + 123456789ns, .actual = 2});  // 13:55, 9 fraction digits
  add({.id = "3", .ts = kT0 + 125min, .outcome = "timeout", .actual = 4});  // 14:05, failed only
  add({.id = "4", .ts = kT0 + 5min, .actual = 8});                          // 12:05
  // The same hour on the next day must not merge with 12:00 of the first day, so the bucket has to
  // include the date.
  add({.id = "5", .ts = kT0 + 24h, .actual = 16});                          // next day 12:00
  auto s = sync(q_.period_series(kLongAgo, {}));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*s, (std::vector<SeriesPoint>{{"2026-03-01T12:00:00Z", 8},
                                          {"2026-03-01T13:00:00Z", 3},
                                          {"2026-03-02T12:00:00Z", 16}}));
}

TEST_F(AuditQueryTest, OutcomeStats) {
  add({.id = "1"});
  add({.id = "2", .outcome = "cap_blocked", .decision = "blocked"});
  add({.id = "3", .outcome = "upstream_error"});
  add({.id = "4", .outcome = "upstream_error"});
  // Outcome and decision are counted separately, so this row is in both success and blocked.
  // Success plus failures gives the total, 2 + 3 = 5, while blocked overlaps them and must not be
  // added.
  add({.id = "5", .outcome = "success", .decision = "blocked"});
  auto s = sync(q_.outcome_stats(kLongAgo, {}));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->total, 5);
  EXPECT_EQ(s->success, 2);
  EXPECT_EQ(s->blocked, 2);
  EXPECT_EQ(s->failures, (std::vector<OutcomeCount>{{"upstream_error", 2}, {"cap_blocked", 1}}));
  nlohmann::json j = *s;
  EXPECT_EQ(j.dump(), R"({"blocked":2,"failures":[{"count":2,"outcome":"upstream_error"},)"
                      R"({"count":1,"outcome":"cap_blocked"}],"success":2,"total":5})");
}

TEST_F(AuditQueryTest, Percentiles) {
  struct Case {
    std::vector<std::int64_t> values;
    std::int64_t p50, p90, p99;
  };
  // The first list is shuffled, so the result depends on sorting. Of its ten values, positions 4,
  // 8 and 8 hold 50, 90 and 90. With two values, every fraction below 1 lands on position 0, the
  // smaller one.
  for (const auto& c : {Case{{70, 10, 100, 40, 20, 90, 30, 60, 50, 80}, 50, 90, 90},
                        Case{{300, 100}, 100, 100, 100}, Case{{7}, 7, 7, 7}}) {
    // The cases share one database, so the rows of the previous round must go first or they would
    // count as well.
    store::testing::exec_ok(pool(), "DELETE FROM spend_events");
    int i = 0;
    // Initializers in braces run from left to right, so the outcome sees i already raised by the
    // id: the first row is "0" with outcome "success".
    for (auto v : c.values) {
      // Failed requests count too; the ttft column holds the same values doubled.
      add({.id = std::to_string(i++),
           .outcome = i % 2 ? "success" : "timeout",
           .duration = v,
           .ttft = v * 2});
    }
    add({.id = "no-latency"});  // NULLs are not counted
    auto p = sync(q_.latency_percentiles(kLongAgo, {}));
    ASSERT_TRUE(p) << p.error().message;
    const auto n = static_cast<std::int64_t>(c.values.size());
    EXPECT_EQ(*p, (LatencyPercentiles{n, c.p50, c.p90, c.p99, n, c.p50 * 2, c.p90 * 2, c.p99 * 2}));
  }
  // 101 values: p99 is the 100th smallest.
  store::testing::exec_ok(pool(), "DELETE FROM spend_events");
  // The values equal their rank, so a position k holds k + 1: 0.5 * 100 gives 50 and the value 51,
  // and 0.9 * 100 gives 90 and the value 91.
  for (int i = 1; i <= 101; ++i) add({.id = std::to_string(i), .duration = i});
  auto p = sync(q_.latency_percentiles(kLongAgo, {}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->total_count, 101);
  EXPECT_EQ(p->total_p50_ms, 51);
  EXPECT_EQ(p->total_p90_ms, 91);
  EXPECT_EQ(p->total_p99_ms, 100);
  // Each column is counted by itself: durations are set on all rows, yet the missing ttft values
  // leave that half empty.
  EXPECT_EQ(p->ttft_count, 0);
  EXPECT_EQ(p->ttft_p50_ms, std::nullopt);
}

TEST_F(AuditQueryTest, RecentNonAllowedAndExport) {
  add({.id = "allowed", .ts = kT0});
  add({.id = "alert", .ts = kT0 + 1s, .decision = "allowed_with_alert", .actual = 5});
  add({.id = "blocked", .ts = kT0 + 2s, .outcome = "cap_blocked", .decision = "blocked"});
  add({.id = "cache", .ts = kT0 + 3s, .decision = "cache_hit"});
  add({.id = "case", .ts = kT0 + 4s, .decision = "Allowed"});  // exact comparison
  auto r = sync(q_.recent_non_allowed(kLongAgo, 200, {}));
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> ids;
  for (auto& e : *r) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"case", "cache", "blocked", "alert"}));
  // Times come back as the stored text with "+00:00", not in the "Z" form that the hourly buckets
  // use.
  EXPECT_EQ(r->back(), (EventRow{"alert", "2026-03-01T12:00:01+00:00", "agent", "openai",
                                 "allowed_with_alert", 1000, 5, "success"}));
  EXPECT_EQ(sync(q_.recent_non_allowed(kLongAgo, 2, {}))->size(), 2u);
  // Position 1 is "cache", which has no actual cost, so the null form of an optional is covered.
  nlohmann::json j = r->at(1);
  EXPECT_EQ(j.dump(),
            R"({"actual_cost_cents":null,"agent_id":"agent","decision":"cache_hit",)"
            R"("estimated_cost_cents":1000,"id":"cache","outcome":"success","provider":"openai",)"
            R"("ts":"2026-03-01T12:00:03+00:00"})");

  add({.id = "tokens",
       .ts = kT0 + 5s,
       .model = std::nullopt,
       .input_tokens = 12,
       .output_tokens = 34});
  auto x = sync(q_.export_rows(kLongAgo, 10000, {}));
  ASSERT_TRUE(x) << x.error().message;
  ASSERT_EQ(x->size(), 6u);
  // An export row keeps a missing model absent; the name "(unknown)" belongs to the per-model
  // grouping.
  EXPECT_EQ(x->front(), (ExportRow{"2026-03-01T12:00:05+00:00", "agent", "openai", std::nullopt,
                                   "allowed", "success", 12, 34, 1000, std::nullopt}));
  // The oldest row is the allowed one, which shows that the export does not filter by decision.
  EXPECT_EQ(x->back().ts, "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(sync(q_.export_rows(kLongAgo, 1, {}))->size(), 1u);
}

TEST_F(AuditQueryTest, EventsFiltered) {
  add({.id = "1", .ts = kT0 + 1s, .agent = "a", .tags = R"({"env":"prod","n":1})", .app = "x"});
  add({.id = "2", .ts = kT0 + 2s, .agent = "a", .tags = R"({"env":"dev"})", .app = "y"});
  add({.id = "3", .ts = kT0 + 3s, .agent = "b", .tags = R"({"env":"prod"})", .app = "x"});
  add({.id = "4", .ts = kT0 + 4s, .agent = "a' OR '1'='1", .tags = "{}"});
  // Returns the ids in result order, so each comparison checks the newest-first order along with
  // the filter. A failed query is reported and gives an empty list.
  auto ids = [&](EventFilter f, std::int64_t limit = 200) {
    std::vector<std::string> out;
    auto r = sync(q_.events_filtered(kLongAgo, std::move(f), limit, {}));
    EXPECT_TRUE(r) << r.error().message;
    if (r) {
      for (auto& e : *r) out.push_back(e.id);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({}), (V{"4", "3", "2", "1"}));
  EXPECT_EQ(ids({.agent = "a"}), (V{"2", "1"}));
  // The filter is a bound value, so the quotes are plain text and match the one agent of that
  // name.
  EXPECT_EQ(ids({.agent = "a' OR '1'='1"}), (V{"4"}));
  EXPECT_EQ(ids({.app = "x"}), (V{"3", "1"}));
  EXPECT_EQ(ids({.agent = "a", .app = "x"}), (V{"1"}));
  EXPECT_EQ(ids({.tag_key = "env", .tag_value = "prod"}), (V{"3", "1"}));
  // The conditions combine with AND: app and tag alone match rows 3 and 1, and the agent narrows
  // that to 3.
  EXPECT_EQ(ids({.agent = "b", .app = "x", .tag_key = "env", .tag_value = "prod"}), (V{"3"}));
  EXPECT_EQ(ids({.tag_key = "env"}), ids({}));  // a key without a value filters nothing
  EXPECT_EQ(ids({.tag_value = "prod"}), ids({}));
  EXPECT_EQ(ids({.tag_key = "n", .tag_value = "1"}), V{});  // a number is not the text "1"
  EXPECT_EQ(ids({}, 1), (V{"4"}));

  // "$." alone is not a JSON path.
  auto bad = sync(q_.events_filtered(kLongAgo, {.tag_key = "", .tag_value = "x"}, 200, {}));
  // A rejected path comes back as an error result, which a caller can tell apart from a filter
  // that matches nothing.
  EXPECT_FALSE(bad);
}

TEST_F(AuditQueryTest, ValuesThatDoNotDecodeAreErrors) {
  // The decision matters: an allowed row would be filtered out and its bad value never decoded.
  add({.id = "1", .decision = "blocked"});
  store::testing::exec_ok(pool(), "UPDATE spend_events SET estimated_cost_cents = 'lots'");
  auto r = sync(q_.recent_non_allowed(kLongAgo, 200, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, store::DbErrorKind::kParse);
  // The message has to name the column, so that the broken value can be located from the error
  // alone.
  EXPECT_NE(r.error().message.find("estimated_cost_cents"), std::string::npos);
}

TEST_F(AuditQueryTest, RecentDetections) {
  // The rows are not in time order, so a limit of 2 must pick d2 and d1 by time and leave out d3.
  // The score 9e999 is too large for a double and is expected back as infinity.
  store::testing::exec_ok(
      pool(),
      "INSERT INTO anomaly_detections (id, ts, agent_id, kind, severity, observed_cents, "
      "baseline_mean_cents, z_score, message) VALUES "
      "('d1', '2026-03-01T10:00:00+00:00', 'a', 'event_cost', 'warning', 500, 100, 4.5, 'm1'),"
      "('d2', '2026-03-01T11:00:00+00:00', 'b', 'daily_spend', 'critical', 900, 100, 9e999, "
      "'m2'),"
      "('d3', '2026-03-01T09:00:00+00:00', 'c', 'event_cost', 'info', 1, 1, 0, 'm3')");
  auto d = sync(q_.list_recent_detections(2));
  ASSERT_TRUE(d) << d.error().message;
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].id, "d2");
  EXPECT_TRUE(std::isinf((*d)[0].z_score));
  EXPECT_EQ((*d)[1], (DetectionRow{"d1", "2026-03-01T10:00:00+00:00", "a", "event_cost", "warning",
                                   500, 100, 4.5, "m1"}));
  // The ordered type is needed for the declared key order. JSON has no infinity, so the score
  // becomes null.
  nlohmann::ordered_json j = (*d)[0];
  EXPECT_EQ(j.dump(),
            R"({"id":"d2","ts":"2026-03-01T11:00:00+00:00","agent_id":"b","kind":"daily_spend",)"
            R"("severity":"critical","observed_cents":900,"baseline_mean_cents":100,)"
            R"("z_score":null,"message":"m2"})");
  EXPECT_EQ(sync(q_.list_recent_detections(-1))->size(), 3u);
}

TEST_F(AuditQueryTest, ConcurrentQueries) {
  // Teams 0 and 1 get ten rows of one cent each, which makes 10 the right total for either. Team 0
  // is a real id, distinct from having no team.
  for (int i = 0; i < 20; ++i) add({.id = std::to_string(i), .actual = 1, .team = i % 2});
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The index t is copied because the loop changes it while the threads run; the query handle is
    // shared by reference. A fatal assertion in here ends only its own thread's work.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto total = sync(q_.period_total(kLongAgo, TeamScope::teams({t % 2})));
        ASSERT_TRUE(total);
        EXPECT_EQ(*total, 10);
      }
    });
  }
  // The threads use q_ through the fixture, so they must finish before the test returns;
  // destroying a thread that is still joinable would also end the program.
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace quillbeck::audit::query
