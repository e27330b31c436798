/*
 * Exercises routing, breakers, reloads and the response cache in memory, with no sockets and no
 * sleeping. A test builds a state around one three-member pool, asks route for a decision, reports
 * outcomes through record or maybe_store, and then reads the effect from the next decision,
 * pools_status or cache_stats. Breakers and cache share one hand-moved clock, so open periods and
 * entry ages change only where a test advances it. Steps within a test build on each other:
 * round-robin counters, failures and cached entries carry over from one route call to the next.
 */
#include "gateway/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>

namespace quillbeck::gateway {
namespace {

using std::chrono::seconds;

// A monotonic clock that moves only when told to.
struct TestClock {
  // Shared so that the copy held inside a state's clock source sees later calls to advance, and
  // stays valid even if this object goes first.
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  MonoClock source() const {
    return [n = ns] { return MonoTime(std::chrono::nanoseconds(n->load())); };
  }
  void advance(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
  MonoTime now() const { return MonoTime(std::chrono::nanoseconds(ns->load())); }
};

// Failures count only while consecutive: with threshold 3, two failures and a success bring the
// count back to 0, so three more are needed to open. A breaker leaves the open state only when
// is_available is asked after the period has passed; that question itself moves it to half-open.
TEST(CircuitBreaker, Transitions) {
  const MonoTime t0{};
  CircuitBreaker b(3, 10);
  b.record(true, t0);
  b.record(true, t0);
  b.record(false, t0);
  EXPECT_EQ(b.state(), CircuitState::kClosed);
  EXPECT_EQ(b.failures(), 0u);
  for (int i = 0; i < 3; ++i) b.record(true, t0);
  EXPECT_EQ(b.state(), CircuitState::kOpen);
  EXPECT_FALSE(b.is_available(t0 + seconds(9)));
  // A failure while open restarts the open period.
  b.record(true, t0 + seconds(5));
  // The failure at second 5 moved the end of the 10-second period from 10 to 15, so 14 is still
  // closed to traffic and 15 is the first instant that lets a trial through.
  EXPECT_FALSE(b.is_available(t0 + seconds(14)));
  EXPECT_TRUE(b.is_available(t0 + seconds(15)));
  EXPECT_EQ(b.state(), CircuitState::kHalfOpen);
  b.record(true, t0 + seconds(16));  // the trial failed: open again, failures at the threshold
  EXPECT_EQ(b.state(), CircuitState::kOpen);
  EXPECT_EQ(b.failures(), 3u);
  // The failed trial at second 16 began a new period lasting until 26.
  EXPECT_FALSE(b.is_available(t0 + seconds(25)));
  b.record(false, t0 + seconds(17));  // a late success closes at once
  EXPECT_EQ(b.state(), CircuitState::kClosed);
  EXPECT_FALSE(b.opened_at());

  CircuitBreaker zero(0, 0);  // threshold 0 counts as 1; open period 0 ends at once
  EXPECT_EQ(zero.threshold(), 1u);
  zero.record(true, t0);
  EXPECT_EQ(zero.state(), CircuitState::kOpen);
  EXPECT_TRUE(zero.is_available(t0));
  EXPECT_EQ(zero.state(), CircuitState::kHalfOpen);
  EXPECT_EQ(as_str(zero.state()), "half_open");

  // The longest period the type can hold must not wrap round when added to a time point; a wrapped
  // sum would make the breaker available almost at once.
  CircuitBreaker forever(1, ~0ULL);
  forever.record(true, t0);
  EXPECT_FALSE(forever.is_available(t0 + std::chrono::hours(24 * 365)));
}

class GatewayStateTest : public ::testing::Test {
 protected:
  // One pool "main" with weights 5, 1 and 1, reached by models matching gpt-*; another model such
  // as "claude" matches no rule. Two failures open a breaker for 10 seconds. The parameters take
  // the time to live before the entry limit, while CacheCfg is filled in the opposite order.
  static GatewayConfig config(bool cache = false, std::uint64_t ttl = 300,
                              std::uint64_t max_entries = 1000) {
    GatewayConfig c;
    Pool p{"main", "openai", cache, {}, {}};
    p.member = {{"http://m0", 5, {{"x-member", "0"}}}, {"http://m1", 1, {}}, {"http://m2", 1, {}}};
    p.health.fail_threshold = 2;
    p.health.open_secs = 10;
    c.pool.push_back(p);
    c.rule.push_back({{"gpt-*", std::nullopt, {}}, "main"});
    c.cache = {max_entries, ttl};
    return c;
  }
  std::shared_ptr<GatewayState> make(GatewayConfig c) {
    GatewayOptions o;
    o.clock = clock_.source();
    return GatewayState::from_config(std::move(c), io_.get_executor(), o);
  }
  // The request only borrows its strings: whatever is passed as model or key must outlive the call
  // that uses the result.
  static RouteRequest req(std::string_view model = "gpt-4o", std::string_view key = "Bearer k1") {
    RouteRequest r;
    r.provider = "openai";
    r.model = model;
    r.path = "/v1/chat/completions";
    r.authorization = key;
    return r;
  }
  // Direct and CacheHit also give an empty list, so a test that must tell them from "no member
  // available" checks the variant itself.
  static std::vector<std::size_t> members(const RouteDecision& d) {
    std::vector<std::size_t> out;
    if (const auto* t = std::get_if<Targets>(&d)) {
      for (const auto& x : *t) out.push_back(x.member);
    }
    return out;
  }
  // Reads the report, which leaves the breaker as it is; an open breaker whose period is over
  // still shows "open" until a route call asks for it.
  static std::string state_of(GatewayState& s, std::size_t member) {
    return s.pools_status().at(0).members.at(member).state;
  }

  // Never run: the calls made here complete without I/O, and the state only needs an executor to
  // be built with. As a fixture member it outlives the states the tests hold as locals.
  boost::asio::io_context io_;
  TestClock clock_;
};

TEST_F(GatewayStateTest, RoutesByRoundRobinWithFailoverTargets) {
  auto s = make(config());
  EXPECT_TRUE(std::holds_alternative<Direct>(s->route(req("claude"), "{}")));
  auto first = s->route(req(), "{}");
  // The first entry is the round-robin pick; the others follow as failover candidates in position
  // order.
  EXPECT_EQ(members(first), (std::vector<std::size_t>{0, 1, 2}));
  const auto& t = std::get<Targets>(first)[0];
  EXPECT_EQ(t.pool, "main");
  EXPECT_EQ(t.base_url, "http://m0");
  EXPECT_EQ(t.headers, (std::vector<std::pair<std::string, std::string>>{{"x-member", "0"}}));
  std::vector<std::size_t> firsts{0};
  for (int i = 0; i < 6; ++i) firsts.push_back(members(s->route(req(), "{}"))[0]);
  // Each round adds the weights to the counters, picks the largest (the lower position on a tie)
  // and takes the total of 7 from it. From 0,0,0: 5,1,1 picks 0 and leaves -2,1,1; then 3,2,2
  // picks 0 and leaves -4,2,2; then 1,3,3 picks 1. After seven rounds the counters are back at
  // zero, with 5, 1 and 1 picks.
  EXPECT_EQ(firsts, (std::vector<std::size_t>{0, 0, 1, 0, 2, 0, 0}));
  EXPECT_EQ(members(s->route(req(), "{}")), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(members(s->route(req(), "{}")), (std::vector<std::size_t>{0, 1, 2}));
  // The tenth pick repeats the third, since the cycle is seven long. Member 0 comes before member
  // 2 here although its counter is lower, so failover order does not follow the counters.
  EXPECT_EQ(members(s->route(req(), "{}")), (std::vector<std::size_t>{1, 0, 2}));
}

TEST_F(GatewayStateTest, BreakerOpensHalfOpensAndClosesOnTheClock) {
  auto s = make(config());
  s->record("main", 0, true);
  EXPECT_EQ(state_of(*s, 0), "closed");
  s->record("main", 0, true);
  EXPECT_EQ(state_of(*s, 0), "open");
  // Several rounds, because a single one could miss member 0 by chance of the rotation; an open
  // member must not appear even as a failover candidate.
  for (int i = 0; i < 4; ++i) {
    auto m = members(s->route(req(), "{}"));
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(std::count(m.begin(), m.end(), 0u), 0);
  }
  clock_.advance(seconds(10));
  EXPECT_EQ(state_of(*s, 0), "open");  // the report does not ask for availability
  EXPECT_EQ(members(s->route(req(), "{}")).size(), 3u);
  EXPECT_EQ(state_of(*s, 0), "half_open");
  s->record("main", 0, true);  // the trial fails: open again for another period
  EXPECT_EQ(state_of(*s, 0), "open");
  // The trial failed at second 10, so the new period ends at 20: at 19 the member is still left
  // out, at 20 it is offered again.
  clock_.advance(seconds(9));
  EXPECT_EQ(members(s->route(req(), "{}")).size(), 2u);
  clock_.advance(seconds(1));
  EXPECT_EQ(members(s->route(req(), "{}")).size(), 3u);
  s->record("main", 0, false);
  EXPECT_EQ(state_of(*s, 0), "closed");

  // Unknown pools and members are ignored.
  s->record("ghost", 0, true);
  s->record("main", 7, true);
}

TEST_F(GatewayStateTest, AllOpenGivesNoTargetsAndLeavesCountersButCacheStillAnswers) {
  auto s = make(config(true));
  const std::string body = R"({"model":"gpt-4o"})";
  // Stored before the breakers open, so that the later hit shows the cache being asked ahead of
  // member availability.
  s->maybe_store(req(), body, {{{"content-type", "application/json"}}, "cached", 200});
  for (std::size_t m = 0; m < 3; ++m) {
    s->record("main", m, true);
    s->record("main", m, true);
  }
  // A different body misses the cache, which forces the decision down to the breakers, all open by
  // now.
  auto d = s->route(RouteRequest{req()}, "other body");
  ASSERT_TRUE(std::holds_alternative<Targets>(d));
  EXPECT_TRUE(std::get<Targets>(d).empty());
  auto hit = s->route(req(), body);
  ASSERT_TRUE(std::holds_alternative<CacheHit>(hit));
  EXPECT_EQ(std::get<CacheHit>(hit).response.body, "cached");
  // Counters untouched while nothing was available: the first pick after recovery is member 0.
  for (std::size_t m = 0; m < 3; ++m) s->record("main", m, false);
  EXPECT_EQ(members(s->route(req(), "x"))[0], 0u);
}

TEST_F(GatewayStateTest, ReloadKeepsRuntimesByNameAndPosition) {
  auto s = make(config());
  s->record("main", 0, true);
  s->record("main", 0, true);
  s->record("main", 2, true);
  s->record("main", 2, true);

  // Weight 0 fails validation; the comparison below shows that the old snapshot is still the one
  // in use.
  auto bad = config();
  bad.pool[0].member[1].weight = 0;
  auto refused = s->reload(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "validation: pool 'main' member 1 has weight 0 (must be >= 1)");
  EXPECT_EQ(s->config(), config());

  auto grown = config();
  grown.pool[0].member.push_back({"http://m3", 1, {}});
  grown.pool[0].health.fail_threshold = 1;
  ASSERT_TRUE(s->reload(grown));
  EXPECT_EQ(state_of(*s, 0), "open");
  EXPECT_EQ(state_of(*s, 2), "open");
  EXPECT_EQ(state_of(*s, 3), "closed");
  s->record("main", 3, true);  // the new breaker has the new threshold
  EXPECT_EQ(state_of(*s, 3), "open");
  // One failure stays below the threshold of 2 this breaker was built with; under the reloaded
  // threshold of 1 it would have opened.
  s->record("main", 1, true);  // old breakers keep theirs (2)
  EXPECT_EQ(state_of(*s, 1), "closed");

  // Removes position 2 while its breaker is open, so a state that survived the round trip would
  // show up as "open" below.
  auto shrunk = config();
  shrunk.pool[0].member.pop_back();
  ASSERT_TRUE(s->reload(shrunk));
  EXPECT_EQ(s->pools_status()[0].members.size(), 2u);
  grown = config();
  ASSERT_TRUE(s->reload(grown));
  EXPECT_EQ(state_of(*s, 2), "closed");  // the dropped position starts afresh

  // Runtimes are matched by name, so the same members under a new pool name get new breakers:
  // member 0 was open under "main" and is closed here. Returning to "main" afterwards does not
  // bring the old runtime back.
  auto renamed = config();
  renamed.pool[0].name = "other";
  renamed.rule[0].pool = "other";
  ASSERT_TRUE(s->reload(renamed));
  EXPECT_EQ(state_of(*s, 0), "closed");
  s->record("main", 0, false);  // the removed pool: ignored
  ASSERT_TRUE(s->reload(config()));
  EXPECT_EQ(state_of(*s, 0), "closed");
}

TEST_F(GatewayStateTest, CacheTimeToLiveCountsFromStoring) {
  auto s = make(config(true, 30));
  const std::string body = "{}";
  EXPECT_FALSE(s->cache_stats() == std::nullopt);
  // The first lookup counts as miss 1; the lookup at second 30 is miss 2, and those at 29 and 59
  // are the two hits. Storing counts as neither.
  EXPECT_TRUE(std::holds_alternative<Targets>(s->route(req(), body)));
  s->maybe_store(req(), body, {{}, "one", 201});
  clock_.advance(seconds(29));
  EXPECT_TRUE(std::holds_alternative<CacheHit>(s->route(req(), body)));  // reading does not extend
  clock_.advance(seconds(1));
  // Stored at 0 with 30 seconds to live, the entry is gone at exactly 30. Had the hit at 29
  // renewed it, it would have lasted until 59.
  EXPECT_TRUE(std::holds_alternative<Targets>(s->route(req(), body)));
  s->maybe_store(req(), body, {{}, "two", 200});
  clock_.advance(seconds(29));
  auto hit = s->route(req(), body);
  ASSERT_TRUE(std::holds_alternative<CacheHit>(hit));
  EXPECT_EQ(std::get<CacheHit>(hit).response.body, "two");
  auto stats = s->cache_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->hits, 2u);
  EXPECT_EQ(stats->misses, 2u);
  EXPECT_DOUBLE_EQ(stats->hit_rate, 0.5);

  // With a time to live of 0 an entry has expired by the time it can be read, even though the
  // clock stands still.
  auto zero = make(config(true, 0));
  zero->maybe_store(req(), body, {{}, "x", 200});
  EXPECT_FALSE(std::holds_alternative<CacheHit>(zero->route(req(), body)));
}

TEST_F(GatewayStateTest, WhatIsStoredAndLookedUp) {
  auto s = make(config(true));
  const std::string body = "{}";
  auto stream = req();
  stream.stream = true;
  s->maybe_store(stream, body, {{}, "s", 200});
  s->maybe_store(req(), body, {{}, "404", 404});
  s->maybe_store(req(), body, {{}, "503", 503});
  // A good answer, but no rule sends "claude" to a pool, so there is no caching pool to store it
  // for.
  s->maybe_store(req("claude"), body, {{}, "direct", 200});
  EXPECT_EQ(s->cache().entry_count(), 0u);
  EXPECT_TRUE(std::holds_alternative<Targets>(s->route(stream, body)));
  EXPECT_EQ(s->cache().misses(), 0u);  // a streamed request is not looked up

  s->maybe_store(req(), body, {{}, "chat", 200});
  auto other_path = req();
  other_path.path = "/v1/completions";
  EXPECT_FALSE(std::holds_alternative<CacheHit>(s->route(other_path, body)));
  auto agent_tags = req();
  TagMap tags{{"team", "z"}};
  agent_tags.agent = "someone";
  agent_tags.tags = &tags;
  // Agent and tags influence routing only; they are not in the key, so a request that differs just
  // in them shares the entry.
  EXPECT_TRUE(std::holds_alternative<CacheHit>(s->route(agent_tags, body)));
  // Bodies are compared as text, not as JSON: one extra space makes another key.
  EXPECT_FALSE(std::holds_alternative<CacheHit>(s->route(req(), "{ }")));

  // Caching switched off for the pool: no lookups, no stores, stats gone; back on: entries
  // stored earlier are served again.
  auto off = config(false);
  ASSERT_TRUE(s->reload(off));
  EXPECT_EQ(s->cache_stats(), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<Targets>(s->route(req(), body)));
  // The clock has not moved since the store, so the entry is within even a one-second life, and as
  // the sole entry it fits a limit of one.
  ASSERT_TRUE(s->reload(config(true, 1, 1)));
  EXPECT_TRUE(std::holds_alternative<CacheHit>(s->route(req(), body)));
}

TEST_F(GatewayStateTest, CredentialsAreInTheCacheKey) {
  auto s = make(config(true));
  const std::string body = R"({"model":"gpt-4o","messages":[]})";
  s->maybe_store(req("gpt-4o", "Bearer alice"), body, {{}, "for alice", 200});
  EXPECT_TRUE(std::holds_alternative<CacheHit>(s->route(req("gpt-4o", "Bearer alice"), body)));
  EXPECT_FALSE(std::holds_alternative<CacheHit>(s->route(req("gpt-4o", "Bearer bob"), body)));
  EXPECT_FALSE(std::holds_alternative<CacheHit>(s->route(req("gpt-4o", ""), body)));
  auto by_api_key = req("gpt-4o", "");
  by_api_key.x_api_key = "Bearer alice";  // the same text in the other header is another caller
  EXPECT_FALSE(std::holds_alternative<CacheHit>(s->route(by_api_key, body)));
  // The two credentials must not simply be joined before hashing, or both pairs would digest "ab"
  // and share answers.
  EXPECT_NE(credentials_digest("ab", ""), credentials_digest("a", "b"));
  EXPECT_EQ(credentials_digest("", ""), credentials_digest("", ""));

  // Two callers with the same body each get their own answer; a miss is counted whether or not
  // an entry shared the body.
  s->maybe_store(req("gpt-4o", "Bearer bob"), body, {{}, "for bob", 200});
  for (const char* who : {"alice", "bob"}) {
    // The temporary string lives until the end of the full expression, which covers the route call
    // that reads it through a view.
    auto hit = s->route(req("gpt-4o", std::string("Bearer ") + who), body);
    ASSERT_TRUE(std::holds_alternative<CacheHit>(hit)) << who;
    EXPECT_EQ(std::get<CacheHit>(hit).response.body, std::string("for ") + who);
  }
  const auto before = s->cache_stats();
  ASSERT_TRUE(before);
  EXPECT_FALSE(std::holds_alternative<CacheHit>(s->route(req("gpt-4o", "Bearer carol"), body)));
  EXPECT_FALSE(std::holds_alternative<CacheHit>(s->route(req("gpt-4o", "Bearer bob"), "{}")));
  EXPECT_EQ(s->cache_stats()->misses, before->misses + 2);
  EXPECT_EQ(s->cache_stats()->hits, before->hits);
}

TEST(ResponseCache, NeverHoldsMoreThanMaxEntries) {
  TestClock clock;
  ResponseCache c(CacheCfg{3, 300}, clock.source());
  for (int i = 0; i < 10; ++i) {
    c.store(CacheKey{"openai", "/p", "m", std::to_string(i), {}}, {{}, std::to_string(i), 200});
    EXPECT_LE(c.entry_count(), 3u);
  }
  // Ten stores into three places leave 7, 8 and 9, so 6 is the latest one pushed out.
  EXPECT_FALSE(c.get(CacheKeyView{"openai", "/p", "m", "6", {}}));  // the oldest left first
  auto last = c.get(CacheKeyView{"openai", "/p", "m", "9", {}});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "9");
  // Storing a key again replaces its entry rather than adding one.
  c.store(CacheKey{"openai", "/p", "m", "9", {}}, {{}, "again", 200});
  // Replacing at the limit must not push out another entry either, so the count stays at 3.
  EXPECT_EQ(c.entry_count(), 3u);
  EXPECT_EQ(c.get(CacheKeyView{"openai", "/p", "m", "9", {}})->body, "again");

  ResponseCache none(CacheCfg{0, 300}, clock.source());
  none.store(CacheKey{"openai", "/p", "m", "x", {}}, {{}, "x", 200});
  EXPECT_EQ(none.entry_count(), 0u);
}

}  // namespace
}  // namespace quillbeck::gateway
