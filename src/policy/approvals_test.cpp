#include "policy/approvals.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "policy/approval_store.hpp"
#include "store/test_support.hpp"

namespace quillbeck::policy {
namespace {

using namespace std::chrono_literals;
namespace sa = approval_store;
using store::testing::query_int;
using store::testing::query_text;
using store::testing::sync;

const core::UtcTime kStart = core::UtcTime(std::chrono::seconds(1772366400));

core::ScopeAxes axes(const std::string& agent, const std::string& model = "gpt-4o") {
  return core::ScopeAxes{core::AgentId::parse(agent).value(), "openai", model, {}, {}, {}};
}

// Every event waiting on `rx`, as JSON texts.
std::vector<std::string> drain(events::PanelEventReceiver& rx) {
  std::vector<std::string> out;
  for (auto e = rx.try_recv(); e; e = rx.try_recv()) out.push_back(e->to_json_text());
  return out;
}

class ApprovalFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.pool);
    ctx_.clock = &clock_;
  }
  const store::Pool& pool() { return *db_.pool; }

  // A granted approval of `cents` for `agent` with the given scope, created `age` ago.
  void grant(const std::string& id, std::int64_t cents, const std::string& scope,
             const std::string& agent = "agent-1") {
    sa::ApprovalRow row{id,    clock_.now(), clock_.now() + 300s, agent, "openai/gpt-4o",
                        cents, std::nullopt, scope,              300,   3600};
    ASSERT_TRUE(sa::insert_pending(pool(), row));
    auto r = sa::mark_resolved(pool(), id, true, std::nullopt, clock_);
    ASSERT_TRUE(r && *r);
    clock_.advance(1s);  // the next grant is younger
  }
  std::optional<Consumption> draw(const core::ScopeAxes& a, std::int64_t cents,
                                  std::optional<std::string> request_id = "qbr_1") {
    auto r = sync(try_consume(ctx_, a, cents, std::move(request_id), ConsumptionSource::kProxy));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
  }

  store::testing::MigratedDb db_;
  core::ManualClock clock_{kStart};
  events::PanelEventSender events_;
  ApprovalContext ctx_{*db_.pool, events_};
};

TEST_F(ApprovalFlowTest, DrawsTheOldestMatchingGrantThatHoldsTheWholeAmount) {
  grant("qba_small", 500, R"({"agent_id":"agent-1"})");
  grant("qba_other_model", 5000, R"({"agent_id":"agent-1","model_glob":"claude-*"})");
  grant("qba_big", 1000, R"({"agent_id":"agent-1"})");
  grant("qba_big2", 1000, R"({})");
  auto rx = events_.subscribe();

  // 600 cents: the 500-cent grant is skipped (never drawn partly), the claude grant does not
  // match, the oldest one left that holds 600 is drawn.
  auto c = draw(axes("agent-1"), 600);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->approval_id, "qba_big");
  EXPECT_EQ(c->amount_cents, 600);
  EXPECT_EQ(c->remaining_cents, 400);
  EXPECT_FALSE(c->grant_consumed);
  EXPECT_EQ(c->consumption_id.substr(0, 4), "qbc_");
  EXPECT_EQ(query_text(pool(), "SELECT source || ' ' || request_id || ' ' || amount_cents FROM "
                               "approval_consumptions WHERE id = '" + c->consumption_id + "'"),
            "proxy qbr_1 600");
  EXPECT_EQ(drain(rx), std::vector<std::string>{
                           R"({"kind":"approval_consumed","approval_id":"qba_big","remaining_cents":400})"});

  // Exactly the remainder: drawn, used up, the request recorded as the one that used it.
  c = draw(axes("agent-1"), 500, "qbr_2");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->approval_id, "qba_small");
  EXPECT_TRUE(c->grant_consumed);
  EXPECT_EQ(c->remaining_cents, 0);
  EXPECT_EQ(query_text(pool(), "SELECT status || ' ' || consumed_by_event_id FROM approvals "
                               "WHERE id = 'qba_small'"),
            "consumed qbr_2");

  // Nothing holds 2000; zero and negative amounts never draw; another agent has no grants.
  EXPECT_FALSE(draw(axes("agent-1"), 2000));
  EXPECT_FALSE(draw(axes("agent-1"), 0));
  EXPECT_FALSE(draw(axes("agent-1"), -5));
  EXPECT_FALSE(draw(axes("agent-2"), 10));
  EXPECT_EQ(query_int(pool(), "SELECT COUNT(*) FROM approval_consumptions"), 2);
}

TEST_F(ApprovalFlowTest, DamagedScopeIsSkippedWithAWarning) {
  auto logs = store::testing::capture_target("quillbeck_approvals");
  grant("qba_bad", 900, R"({"agent_id":)");
  grant("qba_good", 900, R"({"agent_id":"agent-1"})");
  auto c = draw(axes("agent-1"), 100, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->approval_id, "qba_good");
  EXPECT_EQ(logs->count(spdlog::level::warn,
                        "unparseable grant scope predicate; skipping (fail-closed) "
                        "approval_id=qba_bad"),
            1u);
  // The SDK check has no request id: the consumption records none.
  EXPECT_EQ(query_text(pool(), "SELECT request_id FROM approval_consumptions"), std::nullopt);
}

TEST_F(ApprovalFlowTest, ParallelDrawsNeverOverdrawAGrant) {
  grant("qba_five", 500, R"({})");
  // Never destroyed: a database thread may still be inside its post() into the pool after the
  // last draw's answer has been taken.
  static auto& threads = *new boost::asio::thread_pool(4);
  std::atomic<int> drawn{0};
  std::atomic<int> failed{0};
  std::vector<std::future<void>> done;
  // The coroutine takes what it uses as parameters: a lambda's captures would die with the
  // lambda at the end of each iteration, before the coroutine runs.
  auto op = [](ApprovalContext ctx, core::ScopeAxes who, std::string id, std::atomic<int>* drawn,
               std::atomic<int>* failed) -> boost::asio::awaitable<void> {
    auto r = co_await try_consume(ctx, who, 100, id, ConsumptionSource::kProxy);
    if (!r) ++*failed;
    if (r && *r) ++*drawn;
  };
  for (int i = 0; i < 16; ++i) {
    done.push_back(boost::asio::co_spawn(
        threads, op(ctx_, axes("agent-1"), "qbr_" + std::to_string(i), &drawn, &failed),
        boost::asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(drawn.load(), 5);
  EXPECT_EQ(query_int(pool(), "SELECT SUM(amount_cents) FROM approval_consumptions"), 500);
  EXPECT_EQ(query_text(pool(), "SELECT status FROM approvals"), "consumed");
}

class HoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.pool);
    ctx_.poll_interval = 10ms;
  }
  HoldRequest request(std::chrono::seconds ttl) {
    return HoldRequest{"agent-1", "openai/gpt-4o", 250, std::nullopt, R"({"agent_id":"agent-1"})",
                       ttl, 300};
  }
  // The id of the one pending row, once it exists.
  std::string pending_id() {
    std::string id;
    EXPECT_TRUE(store::testing::eventually([&] {
      auto t = query_text(*db_.pool, "SELECT id FROM approvals WHERE status = 'pending'");
      if (t) id = *t;
      return t.has_value();
    }));
    return id;
  }

  store::testing::MigratedDb db_;
  events::PanelEventSender events_;
  ApprovalContext ctx_{*db_.pool, events_};
};

TEST_F(HoldTest, DecisionsEndTheHold) {
  for (bool granted : {true, false}) {
    SCOPED_TRACE(granted);
    auto rx = events_.subscribe();
    auto hold = std::async(std::launch::async, [&] { return sync(create_and_wait(ctx_, request(60s))); });
    const std::string id = pending_id();
    auto r = sa::mark_resolved(*db_.pool, id, granted, std::nullopt);
    ASSERT_TRUE(r && *r);
    auto out = hold.get();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->approval_id, id);
    EXPECT_EQ(out->outcome, granted ? HoldOutcome::kGranted : HoldOutcome::kDenied);
    const std::string decision = granted ? "granted" : "denied";
    EXPECT_EQ(drain(rx),
              (std::vector<std::string>{
                  R"({"kind":"approval_created","approval_id":")" + id + R"("})",
                  R"({"kind":"approval_resolved","approval_id":")" + id +
                      R"(","decision":")" + decision + R"("})"}));
    EXPECT_EQ(query_text(*db_.pool, "SELECT ttl_seconds || ' ' || valid_for_seconds || ' ' || "
                                    "requested_action FROM approvals WHERE id = '" + id + "'"),
              "60 300 openai/gpt-4o");
  }
}

TEST_F(HoldTest, UndecidedHoldTimesOutAndStaysPending) {
  auto out = sync(create_and_wait(ctx_, request(1s)));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->outcome, HoldOutcome::kTimeout);
  EXPECT_EQ(query_text(*db_.pool, "SELECT status FROM approvals"), "pending");
}

TEST_F(HoldTest, SweepTimeoutAndStopEndTheHoldEarly) {
  // The expiry sweep's "timeout" ends the hold without an event.
  auto rx = events_.subscribe();
  auto hold = std::async(std::launch::async, [&] { return sync(create_and_wait(ctx_, request(60s))); });
  const std::string id = pending_id();
  store::testing::exec_ok(*db_.pool, "UPDATE approvals SET status = 'timeout'");
  auto out = hold.get();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->outcome, HoldOutcome::kTimeout);
  EXPECT_EQ(drain(rx).size(), 1u);  // approval_created only

  // Shutdown: the stop token ends a hold at once.
  core::CancellationToken stop;
  auto held = std::async(std::launch::async,
                         [&] { return sync(create_and_wait(ctx_, request(3600s), stop)); });
  ASSERT_TRUE(store::testing::eventually(
      [&] { return query_int(*db_.pool, "SELECT COUNT(*) FROM approvals WHERE status = 'pending'") == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  stop.cancel();
  out = held.get();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->outcome, HoldOutcome::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(HoldTest, InlineGrantDrawsTheWholeBudgetOnce) {
  auto logs = store::testing::capture_target("quillbeck_approvals");
  auto hold = std::async(std::launch::async, [&] { return sync(create_and_wait(ctx_, request(60s))); });
  const std::string id = pending_id();
  ASSERT_TRUE(sa::mark_resolved(*db_.pool, id, true, std::nullopt));
  ASSERT_EQ(hold.get()->outcome, HoldOutcome::kGranted);

  auto rx = events_.subscribe();
  ASSERT_TRUE(sync(consume_inline_grant(ctx_, id, "qbr_held")));
  EXPECT_EQ(query_text(*db_.pool, "SELECT status || ' ' || remaining_cents FROM approvals"),
            "consumed 0");
  EXPECT_EQ(query_text(*db_.pool, "SELECT source || ' ' || amount_cents || ' ' || request_id "
                                  "FROM approval_consumptions"),
            "inline_hold 250 qbr_held");
  EXPECT_EQ(drain(rx), std::vector<std::string>{R"({"kind":"approval_consumed","approval_id":")" +
                                                id + R"(","remaining_cents":0})"});

  // Drawn already, or unknown: success, nothing drawn, no warning.
  ASSERT_TRUE(sync(consume_inline_grant(ctx_, id, "qbr_again")));
  ASSERT_TRUE(sync(consume_inline_grant(ctx_, "qba_missing", "qbr_x")));
  EXPECT_EQ(query_int(*db_.pool, "SELECT COUNT(*) FROM approval_consumptions"), 1);
  EXPECT_EQ(logs->count(spdlog::level::warn, "inline grant already drained"), 0u);
}

// A hold whose caller stops waiting ends at once; withdrawn, its row is "expired", announced,
// and beyond the operator's reach. One whose caller had gone before it began makes no row.
TEST_F(HoldTest, ACancelledHoldIsWithdrawn) {
  auto logs = store::testing::capture_target("quillbeck_approvals");
  auto rx = events_.subscribe();
  core::CancellationToken cancel;
  auto hold = std::async(std::launch::async, [&] {
    return sync(create_and_wait(ctx_, request(3600s), core::CancellationToken{}, cancel));
  });
  const std::string id = pending_id();
  cancel.cancel();
  auto out = hold.get();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->outcome, HoldOutcome::kCancelled);
  EXPECT_EQ(query_text(*db_.pool, "SELECT status FROM approvals"), "pending");

  auto withdrawn = sync(withdraw_hold(ctx_, id, "the agent closed its connection"));
  ASSERT_TRUE(withdrawn && *withdrawn);
  EXPECT_EQ(query_text(*db_.pool,
                       "SELECT status || ' ' || (resolved_at IS NOT NULL) || ' ' || "
                       "(remaining_cents IS NULL) FROM approvals"),
            "expired 1 1");
  EXPECT_EQ(logs->count(spdlog::level::info, "approval withdrawn approval_id=" + id +
                                                 " reason=the agent closed its connection"),
            1u);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{
                           R"({"kind":"approval_created","approval_id":")" + id + R"("})",
                           R"({"kind":"approval_resolved","approval_id":")" + id +
                               R"(","decision":"expired"})"}));
  // The operator comes too late; a second withdrawal changes nothing either.
  EXPECT_FALSE(*sa::mark_resolved(*db_.pool, id, true, std::nullopt));
  EXPECT_FALSE(*sync(withdraw_hold(ctx_, id, "again")));
  EXPECT_TRUE(drain(rx).empty());
  // Withdrawn approvals are no grants.
  EXPECT_TRUE(sa::list_grants_for_panel(*db_.pool, 10)->empty());

  auto early = sync(create_and_wait(ctx_, request(3600s), core::CancellationToken{}, cancel));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->outcome, HoldOutcome::kCancelled);
  EXPECT_EQ(query_int(*db_.pool, "SELECT COUNT(*) FROM approvals"), 1);
}

// The grant a reserving hold becomes is passed over by every other draw until the hold's
// result lets it go; an SDK-style hold (no reservation) leaves its grant to anyone.
TEST_F(HoldTest, AReservedGrantIsDrawnOnlyByItsHolder) {
  for (const bool reserve : {true, false}) {
    SCOPED_TRACE(reserve);
    store::testing::exec_ok(*db_.pool, "DELETE FROM approval_consumptions");
    store::testing::exec_ok(*db_.pool, "DELETE FROM approvals");
    auto req = request(60s);
    req.reserve_grant = reserve;
    auto hold =
        std::async(std::launch::async, [&] { return sync(create_and_wait(ctx_, std::move(req))); });
    const std::string id = pending_id();
    ASSERT_TRUE(*sa::mark_resolved(*db_.pool, id, true, std::nullopt));
    // Before the hold has read the decision, and after: another request cannot draw.
    auto other = [&] {
      return sync(try_consume(ctx_, axes("agent-1"), 100, "qbr_other", ConsumptionSource::kProxy));
    };
    auto first = other();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->has_value(), !reserve);
    auto out = hold.get();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->outcome, HoldOutcome::kGranted);
    if (reserve) {
      EXPECT_FALSE(*other());
      out->reservation.release();
      EXPECT_TRUE(*other());  // an ordinary grant once its holder let it go
    }
  }
}

}  // namespace
}  // namespace quillbeck::policy
