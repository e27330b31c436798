#include "policy/actor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "core/one_thread.hpp"
#include "core/test_log_capture.hpp"
#include "policy/forecast.hpp"
#include "policy/key_caps.hpp"

// Records are built with designated initializers that leave defaults out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillbeck::policy {
namespace {

namespace asio = boost::asio;
using core::PolicyDecision;

core::CapId id(const char* s) { return *core::CapId::parse(s); }

Cap cap(const char* name, std::int64_t limit, core::Action action) {
  return Cap{.id = id(name), .period_secs = 86400, .limit_cents = limit, .action = action};
}

SpendRequest request(std::int64_t cents) {
  return SpendRequest{.agent_id = *core::AgentId::parse("bot"),
                      .provider = "openai",
                      .model = "gpt-4o",
                      .estimated_cents = cents};
}

// One caller's 50 evaluations of 7 cents, counted by their answers.
asio::awaitable<void> evaluate_fifty(const PolicyEngine& e, std::atomic<int>& allowed,
                                     std::atomic<int>& blocked) {
  for (int i = 0; i < 50; ++i) {
    SpendRequest r = request(7);
    auto d = co_await e.evaluate(std::move(r));
    if (d && d->is_allow()) ++allowed;
    if (d && d->is_block()) ++blocked;
  }
}

// The same from a plain thread, which blocks for each answer.
void evaluate_fifty_blocking(const PolicyEngine& e, std::atomic<int>& allowed,
                             std::atomic<int>& blocked) {
  for (int i = 0; i < 50; ++i) {
    auto d = e.evaluate_blocking(request(7));
    if (d && d->is_allow()) ++allowed;
    if (d && d->is_block()) ++blocked;
  }
}

// An io_context run by two threads for the life of the test; the engine is made on it and
// destroyed before it.
class ActorTest : public ::testing::Test {
 protected:
  ActorTest() : guard_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~ActorTest() override {
    engine_.reset();
    guard_.reset();
    for (auto& t : threads_) t.join();
  }

  PolicyEngine& spawn(PolicyState state, std::optional<core::CancellationToken> stop = {}) {
    engine_.emplace(PolicyEngine::spawn(ioc_.get_executor(), std::move(state), std::move(stop)));
    return *engine_;
  }
  // Runs a coroutine on the io_context and waits for its result.
  // (co_spawn needs a default-constructible result, which Result is not.)
  template <class T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return *asio::co_spawn(ioc_, wrap(std::move(task)), asio::use_future).get();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::optional<PolicyEngine> engine_;
};

TEST_F(ActorTest, GlobalKillSwitchBlocksUntilAStateReplacementLiftsIt) {
  auto logs = core::testing::capture_target("quillbeck_policy::actor");
  auto& e = spawn({{cap("c", 1000, core::Action::kAlert)}, false});
  ASSERT_TRUE(run(e.kill_switch_global(true, "incident 7")));
  EXPECT_EQ(logs->count(spdlog::level::info, "kill_switch_global=true reason=incident 7"), 1u);
  auto d = run(e.evaluate(request(5)));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, PolicyDecision(PolicyDecision::Block{id("kill_switch"), {}, {}, 5, 0}));
  ASSERT_TRUE(run(e.replace_budget_caps({})));  // leaves the switch on
  EXPECT_TRUE(run(e.snapshot())->kill_switch_global);
  ASSERT_TRUE(
      run(e.replace_file_caps({cap("c", 1000, core::Action::kAlert)})));  // a caps reload too
  EXPECT_TRUE(run(e.snapshot())->kill_switch_global);
  EXPECT_EQ(run(e.snapshot())->caps[0].used_cents, 0);  // nothing was booked meanwhile
  ASSERT_TRUE(run(e.replace_state({{cap("c", 1000, core::Action::kAlert)}, false})));
  EXPECT_FALSE(run(e.snapshot())->kill_switch_global);
  EXPECT_TRUE(run(e.evaluate(request(5)))->is_allow());
}

// The global switch as a token: cancelled while on, a fresh one once off again; the token taken
// while it was on stays cancelled.
TEST_F(ActorTest, GlobalKillTokenFollowsTheSwitch) {
  auto& e = spawn({{}, true});
  const core::CancellationToken on_at_start = e.global_kill();
  EXPECT_TRUE(on_at_start.is_cancelled());
  ASSERT_TRUE(run(e.kill_switch_global(false, "")));
  const core::CancellationToken running = e.global_kill();
  EXPECT_FALSE(running.is_cancelled());
  ASSERT_TRUE(run(e.kill_switch_global(true, "stop")));
  EXPECT_TRUE(running.is_cancelled());
  ASSERT_TRUE(run(e.replace_state({{}, false})));
  EXPECT_FALSE(e.global_kill().is_cancelled());
  EXPECT_TRUE(on_at_start.is_cancelled());
}

// A caller whose client left stops waiting for an actor that does not answer.
TEST_F(ActorTest, ACancelledEvaluationStopsWaiting) {
  asio::io_context stalled;  // never run: the actor takes nothing
  auto e = PolicyEngine::spawn(stalled.get_executor(), {});
  core::CancellationToken gone;
  auto waiting = asio::co_spawn(ioc_, wrap(e.evaluate(request(1), gone)), asio::use_future);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gone.cancel();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = *waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PolicyError::mailbox_closed());
  // Already cancelled: the answer is not waited for either.
  auto again = asio::co_spawn(ioc_, wrap(e.evaluate(request(1), gone)), asio::use_future);
  ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(*again.get());
}

TEST_F(ActorTest, SnapshotListsMergedCapsAndCountersOutliveReplacements) {
  auto& e = spawn({{cap("a", 1000, core::Action::kBlock)}, false});
  auto budget = *key_budget_cap("k1", "1h", 500, "alert");
  ASSERT_TRUE(run(e.replace_budget_caps({budget})));
  auto s = run(e.snapshot());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->caps.size(), 2u);
  EXPECT_EQ(s->caps[0],
            (SerializableCap{"a", "1d", 1000, 0, 1000, "block", "rolling", std::nullopt}));
  EXPECT_EQ(s->caps[1],
            (SerializableCap{"key_k1", "1h", 500, 0, 500, "alert", "rolling", std::nullopt}));

  SpendRequest r = request(1200);
  r.key_id = "k1";
  EXPECT_TRUE(run(e.evaluate(r))->is_block());  // a blocks: nothing booked
  r.estimated_cents = 600;
  EXPECT_EQ(*run(e.evaluate(r)),
            PolicyDecision(PolicyDecision::Allow{{id("key_k1")}, {id("key_k1")}}));
  s = run(e.snapshot());
  EXPECT_EQ(s->caps[1].remaining_cents, -100);

  // A cap that leaves and comes back finds its window; a budget replaced keeps its counter.
  ASSERT_TRUE(run(e.replace_state({{}, false})));
  ASSERT_TRUE(run(e.replace_budget_caps({*key_budget_cap("k1", "1h", 900, "block")})));
  s = run(e.snapshot());
  ASSERT_EQ(s->caps.size(), 1u);
  EXPECT_EQ(s->caps[0].used_cents, 600);
  ASSERT_TRUE(run(e.replace_state({{cap("a", 1000, core::Action::kBlock)}, false})));
  EXPECT_EQ(run(e.snapshot())->caps[0].used_cents, 600);
}

TEST_F(ActorTest, ParallelRequestsNeverBookPastABlockCap) {
  auto& e = spawn({{cap("c", 1000, core::Action::kBlock)}, false});
  std::atomic<int> allowed{0};
  std::atomic<int> blocked{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 32; ++i) {
    done.push_back(asio::co_spawn(ioc_, evaluate_fifty(e, allowed, blocked), asio::use_future));
  }
  // A plain thread evaluates at the same time.
  std::thread t([&] { evaluate_fifty_blocking(e, allowed, blocked); });
  for (auto& d : done) d.get();
  t.join();
  EXPECT_EQ(allowed.load(), 1000 / 7);
  EXPECT_EQ(allowed + blocked, 33 * 50);
  EXPECT_EQ(run(e.snapshot())->caps[0].used_cents, (1000 / 7) * 7);
}

TEST_F(ActorTest, StoppedActorAnswersMailboxClosedToWaitingAndLaterCallers) {
  core::CancellationToken stop;
  auto& e = spawn({}, stop);
  ASSERT_TRUE(run(e.snapshot()));
  // Callers pile up (queued, or waiting for room in the full mailbox) while the I/O threads are
  // held up, and the actor is stopped meanwhile.
  std::promise<void> release;
  auto hold = release.get_future().share();
  for (int i = 0; i < 2; ++i) asio::post(ioc_, [hold] { hold.wait(); });
  std::vector<std::future<core::Result<PolicyDecision, PolicyError>>> calls;
  for (int i = 0; i < 300; ++i) {
    calls.push_back(
        std::async(std::launch::async, [&e] { return e.evaluate_blocking(request(1)); }));
  }
  stop.cancel();
  release.set_value();
  // Every caller comes back: answered before the end, or told that the mailbox closed.
  for (auto& c : calls) {
    auto r = c.get();
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "policy mailbox closed");
    }
  }
  auto later = run(e.snapshot());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), PolicyError::mailbox_closed());
  EXPECT_FALSE(e.replace_state_blocking({}));
}

// Engines on io_contexts that one thread runs each: `marked_` is marked so, `plain_` is not.
// `other_` is run by two threads and hosts callers from elsewhere.
class OneThreadActorTest : public ::testing::Test {
 protected:
  OneThreadActorTest() {
    core::mark_run_by_one_thread(marked_);
    for (auto* ctx : {&marked_, &plain_, &other_, &other_}) {
      threads_.emplace_back([ctx] { ctx->run(); });
    }
  }
  ~OneThreadActorTest() override {
    guards_.clear();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
  // Runs a coroutine on ctx and waits for its result.
  template <class T>
  static T run_on(asio::io_context& ctx, asio::awaitable<T> task) {
    return *asio::co_spawn(ctx, wrap(std::move(task)), asio::use_future).get();
  }

  struct Probed {
    core::Result<PolicyDecision, PolicyError> result;
    bool suspended = false;  // the caller yielded to its io_context before the answer came
  };
  // Evaluates from the coroutine's own executor. A handler posted there just before the call
  // runs before the answer comes only if the caller is suspended meanwhile.
  static asio::awaitable<Probed> probe(PolicyEngine e, SpendRequest r,
                                       std::optional<core::CancellationToken> cancel = {}) {
    auto ran = std::make_shared<bool>(false);
    auto ex = co_await asio::this_coro::executor;  // named: not in one expression with the lambda
    asio::post(ex, [ran] { *ran = true; });
    if (cancel) {
      auto d = co_await e.evaluate(std::move(r), *cancel);
      co_return Probed{std::move(d), *ran};
    }
    auto d = co_await e.evaluate(std::move(r));
    co_return Probed{std::move(d), *ran};
  }

  static asio::awaitable<std::int64_t> used(PolicyEngine e) {
    auto s = co_await e.snapshot();
    co_return s ? s->caps.at(0).used_cents : -1;
  }

  asio::io_context marked_{1};
  asio::io_context plain_{1};
  asio::io_context other_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_{
      asio::make_work_guard(marked_), asio::make_work_guard(plain_), asio::make_work_guard(other_)};
  std::vector<std::thread> threads_;
};

// An evaluation is judged at once, without the caller yielding, only where the engine's context
// is marked, the caller runs on it and the caller has not given up already; the answer and the
// booking are the same on every path.
TEST_F(OneThreadActorTest, EvaluatesAtOnceOnlyOnTheActorsOwnMarkedThread) {
  enum class Token { kNone, kLive, kFired };
  struct Case {
    bool marked;       // the engine runs on marked_, else on plain_
    bool same_thread;  // the caller runs on the engine's context, else on other_
    Token token;
    bool want_at_once;
  };
  const std::vector<Case> cases{
      {true, true, Token::kNone, true},   {true, true, Token::kLive, true},
      {true, true, Token::kFired, false}, {true, false, Token::kNone, false},
      {true, false, Token::kLive, false}, {false, true, Token::kNone, false},
      {false, true, Token::kLive, false}, {false, false, Token::kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "marked=" << c.marked << " same_thread=" << c.same_thread
                                      << " token=" << static_cast<int>(c.token));
    asio::io_context& home = c.marked ? marked_ : plain_;
    asio::io_context& caller = c.same_thread ? home : other_;
    auto e =
        PolicyEngine::spawn(home.get_executor(), {{cap("c", 1000, core::Action::kBlock)}, false});
    ASSERT_EQ(run_on(caller, used(e)), 0);  // the actor has started and waits
    std::optional<core::CancellationToken> token;
    if (c.token != Token::kNone) token.emplace();
    if (c.token == Token::kFired) token->cancel();
    Probed p = run_on(caller, probe(e, request(10), token));
    EXPECT_EQ(p.suspended, !c.want_at_once);
    if (c.token == Token::kFired) {
      ASSERT_FALSE(p.result);
      EXPECT_EQ(p.result.error(), PolicyError::mailbox_closed());
    } else {
      ASSERT_TRUE(p.result);
      EXPECT_TRUE(p.result->is_allow());
    }
    EXPECT_EQ(run_on(caller, used(e)), 10);  // booked all the same
  }
}

// Commands sent before an evaluation on the actor's thread are handled before it, whether they
// are still being handed to the waiting actor, queued behind that, or the actor has not started.
TEST_F(OneThreadActorTest, CommandsSentBeforeAreNeverOvertaken) {
  auto e =
      PolicyEngine::spawn(marked_.get_executor(), {{cap("c", 1000, core::Action::kBlock)}, false});
  ASSERT_EQ(run_on(marked_, used(e)), 0);
  auto ahead = [](PolicyEngine e) -> asio::awaitable<Probed> {
    auto ex = co_await asio::this_coro::executor;
    // Spawned from the context's own thread, both run at once up to their wait for the answer:
    // the first is handed to the waiting actor, which resumes at the context's next turn, and the
    // second is queued behind it.
    asio::co_spawn(ex, e.replace_file_caps({cap("c", 5, core::Action::kBlock)}), asio::detached);
    asio::co_spawn(ex, e.kill_switch_global(true, "test"), asio::detached);
    SpendRequest r = request(1);
    co_return co_await probe(e, std::move(r));
  };
  Probed p = run_on(marked_, ahead(e));
  EXPECT_TRUE(p.suspended);
  ASSERT_TRUE(p.result);
  EXPECT_EQ(*p.result, PolicyDecision(PolicyDecision::Block{id("kill_switch"), {}, {}, 1, 0}));
  ASSERT_TRUE(run_on(marked_, e.replace_state({{cap("c", 5, core::Action::kBlock)}, false})));
  p = run_on(marked_, probe(e, request(1)));  // idle again
  EXPECT_FALSE(p.suspended);
  ASSERT_TRUE(p.result);
  EXPECT_TRUE(p.result->is_allow());

  // An engine spawned from another thread while the context is held up: the caller queued ahead
  // of the actor's start runs first.
  std::promise<void> release;
  asio::post(marked_, [held = release.get_future()]() mutable { held.wait(); });
  std::optional<PolicyEngine> fresh;
  auto first = [&fresh]() -> asio::awaitable<Probed> {
    SpendRequest r = request(1);
    co_return co_await probe(*fresh, std::move(r));
  };
  auto answer = asio::co_spawn(marked_, wrap(first()), asio::use_future);
  fresh.emplace(
      PolicyEngine::spawn(marked_.get_executor(), {{cap("c", 1000, core::Action::kBlock)}, true}));
  release.set_value();
  p = *answer.get();
  EXPECT_TRUE(p.suspended);
  ASSERT_TRUE(p.result);
  EXPECT_TRUE(p.result->is_block());
  fresh.reset();
}

// Once the actor is stopped, an evaluation on its thread is refused even before the actor's task
// has ended.
TEST_F(OneThreadActorTest, StoppedActorRefusesEvaluationsOnItsThread) {
  core::CancellationToken stop;
  auto e = PolicyEngine::spawn(marked_.get_executor(), {}, stop);
  auto after_stop = [](PolicyEngine e, core::CancellationToken stop) -> asio::awaitable<Probed> {
    stop.cancel();
    // A snapshot is refused without a wait from the moment the mailbox is closed. The closing
    // wakes the waiting actor through the context, so the evaluation below comes before the
    // actor's task has seen it.
    for (;;) {
      if (!co_await e.snapshot()) break;
    }
    SpendRequest r = request(1);
    co_return co_await probe(e, std::move(r));
  };
  Probed p = run_on(marked_, after_stop(e, stop));
  ASSERT_FALSE(p.result);
  EXPECT_EQ(p.result.error(), PolicyError::mailbox_closed());
}

// Callers on the actor's thread (judged at once when the actor is idle) and callers elsewhere
// (through the mailbox) together never book past a blocking cap.
TEST_F(OneThreadActorTest, BothPathsKeepCapsExactUnderConcurrentCallers) {
  auto e =
      PolicyEngine::spawn(marked_.get_executor(), {{cap("c", 1000, core::Action::kBlock)}, false});
  std::atomic<int> allowed{0};
  std::atomic<int> blocked{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 16; ++i) {
    done.push_back(asio::co_spawn(marked_, evaluate_fifty(e, allowed, blocked), asio::use_future));
    done.push_back(asio::co_spawn(other_, evaluate_fifty(e, allowed, blocked), asio::use_future));
  }
  std::thread t([&] { evaluate_fifty_blocking(e, allowed, blocked); });
  for (auto& d : done) d.get();
  t.join();
  EXPECT_EQ(allowed.load(), 1000 / 7);
  EXPECT_EQ(allowed + blocked, 33 * 50);
  EXPECT_EQ(run_on(other_, used(e)), (1000 / 7) * 7);
}

TEST(Forecast, Table) {
  struct Case {
    const char* period;
    std::int64_t limit, used;
    std::optional<std::int64_t> until_reset;
    CapForecast want;  // id, period and the three amounts are filled in below
  };
  const std::vector<Case> cases{
      {"1d", 1000, 1200, std::nullopt, {.pct_used = 1.2, .status = "over"}},
      {"1d",
       1000,
       500,
       std::nullopt,
       {.pct_used = 0.5,
        .rate_cents_per_day = 500,
        .eta_to_breach_secs = 86400,
        .status = "at_risk"}},
      {"1d",
       1000,
       400,
       std::nullopt,
       {.pct_used = 0.4,
        .rate_cents_per_day = 400,
        .eta_to_breach_secs = 129600,
        .status = "on_track"}},
      {"1d", 1000, 0, std::nullopt, {.status = "on_track"}},
      {"1d", 0, 300, std::nullopt, {.status = "on_track"}},
      {"1d",
       1000,
       800,
       21600,
       {.pct_used = 0.8,
        .rate_cents_per_day = 800,
        .eta_to_breach_secs = 21600,
        .status = "at_risk"}},
      {"bogus", 1000, 800, std::nullopt, {.status = "on_track"}},
      {"0s", 1000, 800, std::nullopt, {.pct_used = 0.8, .status = "on_track"}},
  };
  for (const Case& c : cases) {
    CapForecast want = c.want;
    want.id = "c";
    want.period = c.period;
    want.limit_cents = c.limit;
    want.used_cents = c.used;
    want.remaining_cents = c.limit - c.used;
    EXPECT_EQ(
        forecast_cap_calendar("c", c.period, c.limit, c.used, c.limit - c.used, c.until_reset),
        want)
        << c.period << " " << c.used;
  }
  EXPECT_EQ(nlohmann::json(forecast_cap_calendar("c", "1d", 1000, 1200, -200, std::nullopt)).dump(),
            R"({"eta_to_breach_secs":null,"id":"c","limit_cents":1000,"pct_used":1.2,)"
            R"("period":"1d","rate_cents_per_day":0,"remaining_cents":-200,"status":"over",)"
            R"("used_cents":1200})");
}

}  // namespace
}  // namespace quillbeck::policy
