#include "policy/ratelimit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "core/saturating.hpp"

// Records are built with designated initializers that leave defaults out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillbeck::policy {
namespace {

using namespace std::chrono;

core::ScopeAxes axes(const char* agent = "a", core::TagMap tags = {},
                     std::optional<std::string> app = std::nullopt) {
  return core::ScopeAxes{*core::AgentId::parse(agent),
                         "openai",
                         "gpt-4o",
                         std::move(app),
                         std::nullopt,
                         std::move(tags)};
}

RateLimit rule(const char* id, std::optional<std::uint64_t> max_requests,
               std::optional<std::uint64_t> max_tokens = std::nullopt, std::uint64_t window = 60) {
  return RateLimit{
      .id = id, .window_secs = window, .max_requests = max_requests, .max_tokens = max_tokens};
}

const MonoTime t0{seconds(10'000)};

TEST(RateLimiter, RequestLimitSlidesWithTheWindow) {
  RateLimiter rl({rule("r", 3)});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(rl.check(axes(), 1, 1, t0 + seconds(i)));
  auto hit = rl.check(axes(), 1, 1, t0 + seconds(3));
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (RateLimited{"r", LimitKind::kRequests, 57}));
  EXPECT_EQ(to_string(hit->kind), "requests");
  // A refused request is not counted; at exactly the window's age the first sample is gone.
  EXPECT_TRUE(rl.check(axes(), 1, 1, t0 + seconds(59)));
  EXPECT_FALSE(rl.check(axes(), 1, 1, t0 + seconds(60)));
  EXPECT_TRUE(rl.check(axes(), 1, 1, t0 + seconds(60)));
}

TEST(RateLimiter, RetryAfterRoundsUp) {
  RateLimiter rl({rule("r", 1)});
  EXPECT_FALSE(rl.check(axes(), 0, 0, t0));
  EXPECT_EQ(rl.check(axes(), 0, 0, t0 + milliseconds(59'200))->retry_after_secs, 1u);
  EXPECT_EQ(rl.check(axes(), 0, 0, t0 + milliseconds(500))->retry_after_secs, 60u);
}

TEST(RateLimiter, TokenLimitsAndKinds) {
  struct Case {
    RateLimit r;
    std::uint64_t in, out;
    std::optional<RateLimited> want;
  };
  const std::vector<Case> cases{
      {rule("t", std::nullopt, 1000), 1000, 200, RateLimited{"t", LimitKind::kTokens, 0}},
      {rule("t", std::nullopt, 1000), 800, 200, std::nullopt},
      {rule("z", 0), 0, 0, RateLimited{"z", LimitKind::kRequests, 0}},
      {rule("both", 0, 0), 5, 5, RateLimited{"both", LimitKind::kRequests, 0}},
      {rule("sat", std::nullopt, core::kU64Max), core::kU64Max, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    RateLimiter rl({c.r});
    EXPECT_EQ(rl.check(axes(), c.in, c.out, t0), c.want) << c.r.id;
  }
  RateLimiter rl({rule("t", std::nullopt, 1000)});
  EXPECT_FALSE(rl.check(axes(), 600, 0, t0));
  EXPECT_EQ(rl.check(axes(), 401, 0, t0 + seconds(10)), (RateLimited{"t", LimitKind::kTokens, 50}));
  EXPECT_FALSE(rl.check(axes(), 400, 0, t0 + seconds(10)));
}

TEST(RateLimiter, ATripRecordsNothingInAnyRule) {
  RateLimiter rl({rule("wide", 100), rule("narrow", 1)});
  EXPECT_FALSE(rl.check(axes(), 0, 0, t0));
  EXPECT_EQ(rl.check(axes(), 0, 0, t0)->rule_id, "narrow");
  // "wide" holds one sample, not two: with max 2 it would now let exactly one more through.
  rl.replace_rules({rule("wide", 2)});
  EXPECT_FALSE(rl.check(axes(), 0, 0, t0));
  EXPECT_TRUE(rl.check(axes(), 0, 0, t0));
}

TEST(RateLimiter, BucketKeys) {
  core::ScopePredicate any_agent{.agent_id = "*"};
  EXPECT_EQ(scope_instance_key("r1", core::ScopePredicate{.agent_id = "*", .tags = {{"team", "*"}}},
                               axes("bot-7", {{"team", "ml"}})),
            "id=r1|agent=bot-7|tag:team=ml");
  EXPECT_EQ(
      scope_instance_key("r", core::ScopePredicate{.tags = {{"zone", "*"}, {"app_tier", "*"}}},
                         axes("a", {{"zone", "eu"}})),
      "id=r|tag:app_tier=|tag:zone=eu");
  EXPECT_EQ(scope_instance_key("r", core::ScopePredicate{.app = "*"}, axes()), "id=r|app=");
  EXPECT_EQ(
      scope_instance_key(
          "r", core::ScopePredicate{.provider = "openai", .model_glob = "gpt*", .key_id = "*"},
          axes()),
      "id=r|provider=openai|model=gpt-4o|key=");
  EXPECT_EQ(scope_instance_key("r", {}, axes()), "id=r");

  RateLimiter per_agent(
      {RateLimit{.id = "r", .scope = any_agent, .window_secs = 60, .max_requests = 1}});
  EXPECT_FALSE(per_agent.check(axes("a"), 0, 0, t0));
  EXPECT_FALSE(per_agent.check(axes("b"), 0, 0, t0));
  EXPECT_TRUE(per_agent.check(axes("a"), 0, 0, t0));
  RateLimiter shared({rule("r", 1)});
  EXPECT_FALSE(shared.check(axes("a"), 0, 0, t0));
  EXPECT_TRUE(shared.check(axes("b"), 0, 0, t0));
}

TEST(RateLimiter, NoMatchingRuleCreatesNoBucket) {
  RateLimiter rl(
      {RateLimit{.id = "r", .scope = {.agent_id = "other"}, .window_secs = 1, .max_requests = 0}});
  EXPECT_FALSE(rl.check(axes(), 0, 0, t0));
  EXPECT_EQ(rl.bucket_count(), 0u);
}

TEST(RateLimiter, ReplaceAndPrune) {
  RateLimiter rl({rule("a|b", 1), rule("c", 1)});
  EXPECT_FALSE(rl.check(axes(), 0, 0, t0));
  rl.replace_rules({rule("a|b", 1, std::nullopt, 3600)});  // same id, other window: counts kept
  EXPECT_EQ(rl.bucket_count(), 1u);
  EXPECT_TRUE(rl.check(axes(), 0, 0, t0));
  rl.replace_rules({rule("x", 1)});  // a new id starts from zero
  EXPECT_FALSE(rl.check(axes(), 0, 0, t0));

  RateLimiter p({rule("short", 5, std::nullopt, 10), rule("long", 5, std::nullopt, 3600)});
  EXPECT_FALSE(p.check(axes(), 0, 0, t0));
  p.prune_idle(t0 + minutes(20));
  EXPECT_EQ(p.bucket_count(), 2u);  // judged by the longest window of all rules
  p.prune_idle(t0 + hours(1));
  EXPECT_EQ(p.bucket_count(), 0u);
  EXPECT_FALSE(p.check(axes(), 0, 0, t0 + hours(2)));
  p.replace_rules({});
  p.prune_idle(t0 + hours(2));
  EXPECT_EQ(p.bucket_count(), 0u);
}

TEST(RateLimiter, ConcurrentChecksNeverShareTheLastSlot) {
  RateLimiter rl({rule("r", 100)});
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!rl.check(axes(), 1, 1, t0)) ++passed;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) rl.replace_rules({rule("r", 100)});
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 100);
}

// Buckets that fill to thousands of samples and drain again (the sample store grows, wraps and
// shrinks) answer exactly as a plain list of the admitted samples says they should.
TEST(RateLimiter, LongBucketsAgreeWithAPlainList) {
  constexpr std::uint64_t kMaxRequests = 3000, kMaxTokens = 20'000;
  constexpr std::int64_t kWindow = 10;
  RateLimiter rl({rule("r", kMaxRequests, kMaxTokens, kWindow)});
  std::vector<std::pair<std::int64_t, std::uint64_t>> plain;  // (ms, tokens), oldest first
  std::int64_t ms = 0;
  std::uint32_t seed = 7;
  auto next = [&seed] { return seed = seed * 1'103'515'245u + 12'345u, (seed >> 8) % 1000; };
  for (int step = 0; step < 30'000; ++step) {
    // Bursts of requests a millisecond apart, with pauses that let part or all of a window pass.
    ms += step % 4000 < 3500 ? 1 : static_cast<std::int64_t>(next() * 5);
    const std::uint64_t tokens = next() % 12;
    const MonoTime now = t0 + milliseconds(ms);
    std::erase_if(plain, [&](const auto& s) { return ms - s.first >= kWindow * 1000; });
    std::uint64_t sum = 0;
    for (const auto& s : plain) sum += s.second;
    std::optional<RateLimited> want;
    if (plain.size() + 1 > kMaxRequests || sum + tokens > kMaxTokens) {
      const std::int64_t wait_ms = plain.empty() ? 0 : plain.front().first + kWindow * 1000 - ms;
      want = RateLimited{
          "r", plain.size() + 1 > kMaxRequests ? LimitKind::kRequests : LimitKind::kTokens,
          static_cast<std::uint64_t>((wait_ms + 999) / 1000)};
    } else {
      plain.emplace_back(ms, tokens);
    }
    ASSERT_EQ(rl.check(axes(), tokens, 0, now), want) << "step " << step;
  }
}

// Buckets busy enough to pass kWindowBuckets samples, against a plain list of the admitted
// requests: a check never admits a request that the exact window refuses (a request never leaves
// early), always admits one that the window stretched by one span would admit (it leaves at most
// one span late), and its retry-after lies between the exact one and one span later. Windows up
// to 4.096 s, with requests on whole milliseconds, answer exactly. Samples stay bounded.
TEST(RateLimiter, BusyBucketsFreeNeverEarlyAndStayBounded) {
  struct Case {
    std::uint64_t window_secs, max_requests;
    std::int64_t max_gap_ms;  // gaps between requests are 0 to this many milliseconds
  };
  for (const Case& c : {Case{60, 6000, 20}, Case{3600, 5000, 1000}, Case{4, 5000, 2}}) {
    RateLimiter rl({rule("r", c.max_requests, std::nullopt, c.window_secs)});
    const std::int64_t window = seconds(c.window_secs) / nanoseconds(1);
    const std::int64_t span = bucket_width(seconds(c.window_secs)).count();
    const bool exact = c.window_secs <= 4;
    std::deque<std::int64_t> admitted;  // ns since t0, oldest first
    std::int64_t now = 0;
    std::uint32_t seed = 3;
    auto next = [&seed] { return seed = seed * 1'103'515'245u + 12'345u, (seed >> 8) % 1000; };
    auto ceil_secs = [](std::int64_t ns) {
      return ns <= 0 ? std::uint64_t{0}
                     : static_cast<std::uint64_t>((ns + 999'999'999) / 1'000'000'000);
    };
    std::size_t most = 0;
    const std::int64_t steps = 3 * window / (c.max_gap_ms * 500'000);
    for (std::int64_t step = 0; step < steps; ++step) {
      now += static_cast<std::int64_t>(next() % (c.max_gap_ms + 1)) * 1'000'000;
      while (!admitted.empty() && now - admitted.front() >= window + span) admitted.pop_front();
      // The requests inside the exact window, and the oldest of them.
      const auto first_exact = std::find_if(admitted.begin(), admitted.end(),
                                            [&](std::int64_t at) { return now - at < window; });
      const auto in_exact = static_cast<std::uint64_t>(admitted.end() - first_exact);
      const auto in_late = static_cast<std::uint64_t>(admitted.size());
      const auto got = rl.check(axes(), 0, 0, t0 + nanoseconds(now));
      if (!got) {
        ASSERT_LT(in_exact, c.max_requests) << c.window_secs << " step " << step;
        admitted.push_back(now);
      } else {
        if (exact) {
          ASSERT_GE(in_exact, c.max_requests) << step;
        }
        ASSERT_GE(in_late, c.max_requests) << c.window_secs << " step " << step;
        const std::int64_t oldest = first_exact == admitted.end() ? now - window : *first_exact;
        const std::uint64_t lowest = ceil_secs(oldest + window - now);
        ASSERT_GE(got->retry_after_secs, lowest) << c.window_secs << " step " << step;
        ASSERT_LE(got->retry_after_secs, exact ? lowest : ceil_secs(oldest + span + window - now))
            << c.window_secs << " step " << step;
      }
      most = std::max(most, rl.sample_count());
    }
    EXPECT_LE(most, std::size_t{2 * kWindowBuckets + 2}) << c.window_secs;
    if (!exact) {
      EXPECT_GT(most, std::size_t{kWindowBuckets}) << c.window_secs;
    }
  }
}

}  // namespace
}  // namespace quillbeck::policy
