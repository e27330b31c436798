#include "policy/evaluate.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "core/saturating.hpp"

// Records are built with designated initializers that leave defaults out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillbeck::policy {
namespace evaluate_test {

using namespace std::chrono;
using core::PolicyDecision;

core::CapId id(const char* s) { return *core::CapId::parse(s); }
std::vector<core::CapId> ids(std::initializer_list<const char*> l) {
  std::vector<core::CapId> out;
  for (const char* s : l) out.push_back(id(s));
  return out;
}

Cap cap(const char* name, std::int64_t limit, core::Action action, std::uint64_t period = 3600) {
  return Cap{.id = id(name), .period_secs = period, .limit_cents = limit, .action = action};
}

SpendRequest request(std::int64_t cents, std::optional<std::int64_t> team = std::nullopt) {
  return SpendRequest{.team_id = team,
                      .agent_id = *core::AgentId::parse("bot"),
                      .provider = "openai",
                      .model = "gpt-4o",
                      .estimated_cents = cents};
}

struct Fixture {
  Counters counters;
  MonoTime mono{seconds(1'000'000)};
  core::UtcTime utc = *core::parse_rfc3339("2026-03-10T12:00:00Z");
  EvalClock clock() const { return {utc, mono}; }
  void book(const char* name, std::int64_t cents) { counters[id(name)].push(cents, mono); }
  std::int64_t used(const char* name, nanoseconds window = hours(1)) {
    return counters[id(name)].sum_in_window(window, mono);
  }
  PolicyDecision eval(const SpendRequest& r, const std::vector<Cap>& caps) {
    return evaluate(r, caps, counters, clock());
  }
};

TEST(Evaluate, SingleCapThresholds) {
  using A = core::Action;
  struct Case {
    std::int64_t used, estimate, limit;
    A action;
    PolicyDecision want;
    std::int64_t used_after;
  };
  const std::vector<Case> cases{
      // The 80 % crossing: 700 + 100 reaches 800 of 1000.
      {700, 100, 1000, A::kBlock, PolicyDecision::Allow{{}, ids({"c"})}, 800},
      {800, 100, 1000, A::kBlock, PolicyDecision::Allow{}, 900},
      // At the limit is allowed; one cent past it is not.
      {1000, 0, 1000, A::kBlock, PolicyDecision::Allow{}, 1000},
      {1000, 1, 1000, A::kBlock, PolicyDecision::Block{id("c"), ids({"c"}), {}, 1001, 1000}, 1000},
      {1000, 1, 1000, A::kAlert, PolicyDecision::Allow{ids({"c"}), {}}, 1001},
      {1000, 1, 1000, A::kRequireApproval,
       PolicyDecision::RequireApproval{ids({"c"}), ids({"c"}), {}}, 1001},
      // Past the limit and crossing 80 % in one step: both lists.
      {0, 2000, 1000, A::kAlert, PolicyDecision::Allow{ids({"c"}), ids({"c"})}, 2000},
      {0, 2000, 1000, A::kBlock, PolicyDecision::Block{id("c"), ids({"c"}), ids({"c"}), 2000, 1000},
       0},
      // Limit 0: every positive estimate alerts, never approaching.
      {0, 5, 0, A::kAlert, PolicyDecision::Allow{ids({"c"}), {}}, 5},
      // Sums saturate instead of wrapping.
      {core::kI64Max, 1, core::kI64Max, A::kBlock, PolicyDecision::Allow{}, core::kI64Max},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Fixture f;
    f.book("c", c.used);
    EXPECT_EQ(f.eval(request(c.estimate), {cap("c", c.limit, c.action)}), c.want) << "case " << i;
    EXPECT_EQ(f.used("c"), c.used_after) << "case " << i;
  }
}

TEST(Evaluate, NoMatchingCapAllowsAndCreatesNoCounter) {
  Fixture f;
  Cap other = cap("c", 10, core::Action::kBlock);
  other.scope.agent_id = "someone-else";
  EXPECT_EQ(f.eval(request(50), {other}), PolicyDecision{});
  EXPECT_EQ(f.eval(request(50), {}), PolicyDecision{});
  EXPECT_TRUE(f.counters.empty());
}

TEST(Evaluate, ABlockDiscardsEarlierEffectsAndBooksNothing) {
  for (bool alert_first : {true, false}) {
    Fixture f;
    f.book("a", 100);
    f.book("b", 100);
    std::vector<Cap> caps{cap("a", 50, core::Action::kAlert), cap("b", 50, core::Action::kBlock)};
    if (!alert_first) std::swap(caps[0], caps[1]);
    EXPECT_EQ(f.eval(request(10), caps),
              PolicyDecision(PolicyDecision::Block{id("b"), ids({"b"}), {}, 110, 50}));
    EXPECT_EQ(f.used("a"), 100);
    EXPECT_EQ(f.used("b"), 100);
  }
}

TEST(Evaluate, ApprovalAndAlertCapsBookInEveryWindow) {
  Fixture f;
  f.book("ap", 100);
  f.book("al", 100);
  std::vector<Cap> caps{cap("ap", 50, core::Action::kRequireApproval),
                        cap("al", 50, core::Action::kAlert),
                        cap("free", 1000, core::Action::kBlock)};
  EXPECT_EQ(f.eval(request(10), caps),
            PolicyDecision(PolicyDecision::RequireApproval{ids({"ap"}), ids({"ap", "al"}), {}}));
  EXPECT_EQ(f.used("ap"), 110);
  EXPECT_EQ(f.used("al"), 110);
  EXPECT_EQ(f.used("free"), 10);
}

TEST(Evaluate, CapsSharingAnIdShareOneWindow) {
  Fixture f;
  Cap file_cap = cap("key_k1", 1000, core::Action::kAlert);
  Cap budget = cap("key_k1", 1000, core::Action::kAlert);
  budget.scope.key_id = "k1";
  SpendRequest r = request(300);
  r.key_id = "k1";
  EXPECT_EQ(f.eval(r, {file_cap, budget}), PolicyDecision{});
  EXPECT_EQ(f.used("key_k1"), 600);  // booked once per cap
  // Both read 600 and cross 80 %; the id stands once in the list.
  EXPECT_EQ(f.eval(r, {file_cap, budget}),
            PolicyDecision(PolicyDecision::Allow{{}, ids({"key_k1"})}));
  EXPECT_EQ(f.used("key_k1"), 1200);
  EXPECT_EQ(f.eval(r, {file_cap, budget}),
            PolicyDecision(PolicyDecision::Allow{ids({"key_k1"}), {}}));
}

TEST(Evaluate, TeamMatching) {
  struct Case {
    std::optional<std::int64_t> cap_team, request_team;
    bool applies;
  };
  for (const Case& c : std::vector<Case>{{8, 7, false},
                                         {std::nullopt, 7, true},
                                         {7, 7, true},
                                         {7, std::nullopt, false},
                                         {std::nullopt, std::nullopt, true}}) {
    Fixture f;
    Cap t = cap("t", 0, core::Action::kBlock);
    t.team_id = c.cap_team;
    EXPECT_EQ(f.eval(request(1, c.request_team), {t}).is_block(), c.applies);
  }
}

TEST(Evaluate, WindowsAgeOutAndCalendarWindowsReset) {
  Fixture f;
  Cap zero = cap("zero", 100, core::Action::kBlock, 0);
  f.book("zero", 1000);
  f.mono += nanoseconds(1);
  EXPECT_TRUE(f.eval(request(100), {zero}).is_allow());  // a zero period sees nothing earlier

  Cap daily = cap("daily", 100, core::Action::kBlock);
  daily.reset = BudgetReset::kDaily;
  f.utc = *core::parse_rfc3339("2026-03-10T23:59:00Z");
  EXPECT_TRUE(f.eval(request(100), {daily}).is_allow());
  f.mono += seconds(30);
  EXPECT_TRUE(f.eval(request(1), {daily}).is_block());
  // Just after midnight the previous day's entries are gone for good.
  f.mono += seconds(31);
  f.utc = *core::parse_rfc3339("2026-03-11T00:00:01Z");
  EXPECT_TRUE(f.eval(request(100), {daily}).is_allow());
  f.utc = *core::parse_rfc3339("2026-03-11T23:00:00Z");
  EXPECT_EQ(f.used("daily", hours(48)), 100);
}

TEST(Evaluate, KillSwitchBlock) {
  EXPECT_EQ(kill_switch_block(42),
            PolicyDecision(PolicyDecision::Block{id("kill_switch"), {}, {}, 42, 0}));
}

TEST(SpendWindowCounter, KeepsTheCutOffEntryAndAnExactSum) {
  SpendWindowCounter c;
  const MonoTime t0{seconds(100)};
  c.push(core::kI64Max, t0);
  c.push(core::kI64Max, t0 + seconds(1));
  c.push(-5, t0 + seconds(2));
  EXPECT_EQ(c.sum_in_window(seconds(10), t0 + seconds(2)), core::kI64Max);     // saturated read
  EXPECT_EQ(c.sum_in_window(seconds(1), t0 + seconds(2)), core::kI64Max - 5);  // exact after prune
  EXPECT_EQ(c.size(), 2u);  // the entry exactly at the cut-off stays
  EXPECT_EQ(c.sum_in_window(nanoseconds::max(), t0 + seconds(2)), core::kI64Max - 5);
  EXPECT_EQ(c.sum_in_window(seconds(0), t0 + seconds(3)), 0);
  EXPECT_EQ(c.size(), 0u);
}

// Windows holding hundreds of entries, pruned by varying amounts (across the counter's storage
// blocks, down to empty and filled again), against a plain list of the same bookings.
TEST(SpendWindowCounter, LongWindowsAgreeWithAPlainList) {
  SpendWindowCounter c;
  std::vector<std::pair<std::int64_t, std::int64_t>> plain;  // (second, cents), oldest first
  std::int64_t t = 0;
  const std::int64_t steps[] = {1, 63, 64, 65, 300, 0, 7, 129, 1000, 2};
  for (int round = 0; round < 40; ++round) {
    const std::int64_t pushes = steps[round % 10] + round;
    for (std::int64_t i = 0; i < pushes; ++i) {
      if (i % 3 != 1) ++t;  // every third booking shares the instant of the one before
      c.push(t % 7 - 2, MonoTime{seconds(t)});
      plain.emplace_back(t, t % 7 - 2);
    }
    const std::int64_t window = (round * 37) % 400;
    std::erase_if(plain, [&](const auto& e) { return e.first < t - window; });
    std::int64_t want = 0;
    std::size_t instants = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      want += plain[i].second;
      if (i == 0 || plain[i].first != plain[i - 1].first) ++instants;
    }
    ASSERT_EQ(c.sum_in_window(seconds(window), MonoTime{seconds(t)}), want) << round;
    ASSERT_EQ(c.size(), instants) << round;
  }
}

TEST(SpendWindowCounter, BookingsOfOneInstantShareAnEntry) {
  SpendWindowCounter c;
  const MonoTime t0{seconds(100)};
  c.push(5, t0);
  c.push(7, t0);
  EXPECT_EQ(c.size(), 1u);
  // An amount the shared entry cannot hold starts an entry of its own; the sum stays exact.
  c.push(core::kI64Max, t0);
  EXPECT_EQ(c.size(), 2u);
  c.push(-core::kI64Max, t0);
  c.push(3, t0 + seconds(1));
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.sum_in_window(seconds(5), t0 + seconds(1)), 15);
  // Entries of one instant leave the window together.
  EXPECT_EQ(c.sum_in_window(seconds(0), t0 + seconds(1)), 3);
  EXPECT_EQ(c.size(), 1u);
}

// Bookings at a steady rate, each window read before the booking as evaluate() does. With a
// booking of 1 cent every `step`, the exact sum counts the bookings at or after the cut-off; a
// sum may be higher by the bookings of at most one span before it (late), never lower (early).
TEST(SpendWindowCounter, BucketsBoundTheEntriesAndLeaveNeverEarly) {
  struct Case {
    nanoseconds window, step;
    std::int64_t windows_run;
  };
  const std::vector<Case> cases{
      {hours(24 * 30), seconds(5), 3},             // span 632.8 s, ~127 bookings per span
      {hours(1), milliseconds(10), 3},             // span 878.9 ms
      {milliseconds(4096), microseconds(250), 3},  // span 1 ms, four bookings per span
      {seconds(1), microseconds(100), 3},          // span 1 ms, ten bookings per span
  };
  for (const Case& c : cases) {
    SpendWindowCounter counter;
    const nanoseconds span = bucket_width(c.window);
    const std::int64_t n = c.windows_run * (c.window / c.step);
    const MonoTime t0{hours(1)};
    std::size_t most = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const MonoTime now = t0 + c.step * i;
      const std::int64_t sum = counter.sum_in_window(c.window, now);
      // Bookings 0..i-1 at t0 + step * k; the exact window keeps those with step * k >= cutoff.
      const nanoseconds cutoff = c.step * i - c.window;
      auto first_at_or_after = [&](nanoseconds t) {
        return t <= nanoseconds(0) ? 0 : (t.count() + c.step.count() - 1) / c.step.count();
      };
      const std::int64_t exact = i - std::min(i, first_at_or_after(cutoff));
      const std::int64_t late = i - std::min(i, first_at_or_after(cutoff - span + nanoseconds(1)));
      ASSERT_GE(sum, exact) << c.window.count() << " at " << i;
      ASSERT_LE(sum, late) << c.window.count() << " at " << i;
      counter.push(1, now, span);
      most = std::max(most, counter.size());
      if (i > 2 * (c.window / c.step)) {
        ASSERT_LE(counter.size(), std::size_t{kWindowBuckets + 2}) << c.window.count();
      }
    }
    EXPECT_LE(most, std::size_t{2 * kWindowBuckets + 2}) << c.window.count();
  }
}

// Windows up to 4.096 s gather bookings over 1 ms at most: bookings a millisecond or more apart
// (several at one instant included) give the sums of a plain list, read at any instant and past
// kWindowBuckets entries.
TEST(SpendWindowCounter, ShortWindowsExpireExactly) {
  for (const nanoseconds window : {milliseconds(4096), milliseconds(1000), milliseconds(2500)}) {
    SpendWindowCounter c;
    std::deque<std::pair<nanoseconds, std::int64_t>> plain;  // (instant, cents), oldest first
    std::int64_t plain_sum = 0;
    std::size_t most = 0;
    nanoseconds t = hours(1);
    std::uint32_t seed = 11;
    auto next = [&seed] { return seed = seed * 1'103'515'245u + 12'345u, (seed >> 8) % 1000; };
    for (int step = 0; step < 30'000; ++step) {
      // 1 ms apart, sometimes at the same instant: the longest window comes to hold more than
      // kWindowBuckets entries.
      t += milliseconds(next() < 100 ? 0 : 1);
      // Bookings fall on whole milliseconds, reads anywhere within the millisecond after.
      const nanoseconds read_at = t + nanoseconds(next() * 997);
      while (!plain.empty() && plain.front().first < read_at - window) {
        plain_sum -= plain.front().second;
        plain.pop_front();
      }
      ASSERT_EQ(c.sum_in_window(window, MonoTime{read_at}), plain_sum) << step;
      const std::int64_t cents = static_cast<std::int64_t>(next() % 50);
      c.push(cents, MonoTime{t}, bucket_width(window));
      plain.emplace_back(t, cents);
      plain_sum += cents;
      most = std::max(most, c.size());
    }
    if (window == milliseconds(4096)) {
      EXPECT_GT(most, std::size_t{kWindowBuckets});
    }
  }
}

// Through evaluate: a 30-day cap booked every 20 s for two months stays near kWindowBuckets
// entries and reads at least its exact sum; a daily cap booked ten times a second up to midnight
// (past kWindowBuckets entries, so bookings share entries) carries none of them into the new
// day.
TEST(Evaluate, BusyWindowsStayBoundedAndResetsStayExact) {
  Fixture f;
  const Cap month = cap("month", core::kI64Max, core::Action::kBlock, 30 * 86400);
  const nanoseconds step = seconds(20);
  const std::int64_t per_window = hours(24 * 30) / step;
  for (std::int64_t i = 0; i < 2 * per_window; ++i) {
    ASSERT_TRUE(f.eval(request(1), {month}).is_allow());
    f.mono += step;
  }
  EXPECT_LE(f.counters[id("month")].size(), std::size_t{kWindowBuckets + 2});
  const std::int64_t used = f.used("month", hours(24 * 30));
  EXPECT_GE(used, per_window);
  EXPECT_LE(used, per_window + bucket_width(hours(24 * 30)) / step + 1);

  Cap daily = cap("daily", core::kI64Max, core::Action::kAlert);
  daily.reset = BudgetReset::kDaily;
  f.utc = *core::parse_rfc3339("2026-03-10T23:50:00Z");
  std::int64_t since_midnight = 0;
  for (int i = 0; i < 10 * 630; ++i) {  // 23:50:00.0 to 00:00:29.9
    ASSERT_TRUE(f.eval(request(1), {daily}).is_allow());
    if (f.utc >= *core::parse_rfc3339("2026-03-11T00:00:00Z")) ++since_midnight;
    f.utc += milliseconds(100);
    f.mono += milliseconds(100);
  }
  EXPECT_EQ(since_midnight, 300);
  EXPECT_EQ(f.used("daily", daily.window_len(f.utc)), since_midnight);
}

// Several evaluations judged at one clock reading give the answers and sums of evaluations each
// at its own instant: a zero-length window still sees none of the earlier bookings.
TEST(Evaluate, EvaluationsSharingOneInstant) {
  Fixture f;
  Cap zero = cap("zero", 100, core::Action::kBlock, 0);
  Cap hour = cap("hour", 250, core::Action::kBlock);
  Cap daily = cap("daily", 1000, core::Action::kAlert);
  daily.reset = BudgetReset::kDaily;
  Cap monthly = cap("monthly", 1000, core::Action::kAlert);
  monthly.reset = BudgetReset::kMonthly;
  f.utc =
      *core::parse_rfc3339("2026-03-10T00:00:00Z");  // the daily window is empty, not the monthly
  f.book("monthly", 900);
  f.mono += seconds(1);
  EvalClock shared = f.clock();
  shared.shared = true;
  const std::vector<Cap> caps{zero, hour, daily, monthly};
  // The zero window reads nothing each time, so each request takes it to 100 % again.
  EXPECT_EQ(evaluate(request(100), caps, f.counters, shared),
            PolicyDecision(PolicyDecision::Allow{{}, ids({"zero"})}));
  EXPECT_EQ(evaluate(request(100), caps, f.counters, shared),
            PolicyDecision(PolicyDecision::Allow{ids({"monthly"}), ids({"zero", "hour"})}));
  EXPECT_EQ(evaluate(request(100), caps, f.counters, shared),
            PolicyDecision(PolicyDecision::Block{id("hour"), ids({"hour"}), {}, 300, 250}));
  EXPECT_EQ(f.used("hour"), 200);
  EXPECT_EQ(f.used("monthly", hours(24 * 10)), 1100);
}

}  // namespace evaluate_test
}  // namespace quillbeck::policy
