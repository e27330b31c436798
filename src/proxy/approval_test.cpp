// The approval branch of the gate against the real approval rows: a pre-approval grant drawn, a
// hold granted, denied or timed out, a store that fails, and parallel draws on one grant.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "policy/approval_store.hpp"
#include "proxy/test_harness.hpp"

namespace quillbeck::proxy {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ProxyHarness;
using store::testing::eventually;
using store::testing::query_int;
using store::testing::query_text;

// 1,000,000 counted tokens at 120 cents per million: every request projects 120 cents.
const std::string kClaude = R"({"model":"claude-x","max_tokens":10,"messages":[]})";
// The one agent the requests in these tests come from. The grants, scopes and kill switches below
// name the same "a1", so they must change together.
const std::vector<std::pair<std::string, std::string>> kAgent{{"quillbeck-agent", "a1"}};

// Each test gets a harness of its own with one cap that requires approval. A request is then paid
// from a grant or held, so a test chooses its path by the grants it puts in the store and by who
// ends the hold.
class ApprovalBranchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.set_caps({policy::Cap{core::CapId::parse("gate").value(), {}, 3600, 1,
                             core::Action::kRequireApproval}});
    // Short, so that tests expecting a time-out finish in about a second. Tests that wait for a
    // decision or a signal raise it before they send their request, or the hold could run out
    // first.
    h_.state().approval_hold = 1s;
    h_.start();
  }

  // A granted pre-approval of `cents` for a1 covering claude-x.
  void grant(const std::string& id, std::int64_t cents) {
    // One clock reading serves both timestamps and the expiry, so the row is valid for exactly 300
    // seconds.
    const auto now = core::now_utc();
    policy::approval_store::ApprovalRow row{
        id,    now, now + 300s, "a1", "anthropic/claude-x", cents, std::nullopt,
        R"({"agent_id":"a1","provider":"anthropic","model_glob":"claude-x"})", 300, 300};
    // A grant takes two steps, the row going in as pending and then being resolved. A failed
    // assertion here leaves only this helper, and the test itself runs on without a grant.
    ASSERT_TRUE(policy::approval_store::insert_pending(h_.pool(), row));
    auto r = policy::approval_store::mark_resolved(h_.pool(), id, true, std::nullopt);
    // The first half says the store answered, the second that a pending row was there to resolve.
    ASSERT_TRUE(r && *r);
  }

  // Resolves the first pending approval once it appears.
  std::future<void> resolve_when_pending(bool granted) {
    // This must be a thread of its own, because the test thread is about to block in the request.
    // A deferred task would first run at `get()`, after the hold had already ended. The caller has
    // to keep the future, since destroying it waits for the task and would stall before the
    // request is sent.
    return std::async(std::launch::async, [this, granted] {
      std::optional<std::string> id;
      ASSERT_TRUE(eventually([&] {
        // No id is asked for and no order given, so this suits tests with a single pending row at
        // a time.
        id = query_text(h_.pool(), "SELECT id FROM approvals WHERE status = 'pending'");
        return id.has_value();
      }));
      auto r = policy::approval_store::mark_resolved(h_.pool(), *id, granted, std::nullopt);
      ASSERT_TRUE(r && *r);
    });
  }

  // Alerts may arrive after the answer, so a caller expecting one polls this count, and a caller
  // expecting none pauses first.
  std::size_t alerts_of(alerts::AlertKind kind) {
    std::size_t n = 0;
    for (const auto& a : h_.transport().alerts()) n += a.kind == kind;
    return n;
  }

  ProxyHarness h_;
};

TEST_F(ApprovalBranchTest, APreApprovalGrantPaysWithoutAHold) {
  grant("qba_pre", 1000);
  auto r = h_.gate("anthropic", "/v1/messages", kClaude, kAgent);
  ASSERT_TRUE(std::holds_alternative<GatePass>(r));
  const auto& pass = std::get<GatePass>(r);
  ASSERT_TRUE(pass.outcome_override);
  EXPECT_EQ(pass.outcome_override->label, "approval_consumed");
  EXPECT_EQ(pass.outcome_override->outcome, core::Outcome::kApprovalGranted);
  EXPECT_FALSE(pass.cost_outlier);
  // The projected cost leaves the grant and the rest stays for later requests: 1000 - 120 = 880.
  EXPECT_EQ(query_int(h_.pool(), "SELECT remaining_cents FROM approvals WHERE id = 'qba_pre'"),
            880);
  EXPECT_EQ(query_text(h_.pool(), "SELECT request_id FROM approval_consumptions"),
            std::string(pass.request_id->as_str()));
  EXPECT_EQ(query_text(h_.pool(), "SELECT source FROM approval_consumptions"), "proxy");
  // Still only the grant's own row, which shows that no hold was opened on the way.
  EXPECT_EQ(query_int(h_.pool(), "SELECT COUNT(*) FROM approvals"), 1);
  // An alert that should not exist cannot be waited for, so a stray one gets a moment to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(alerts_of(alerts::AlertKind::kApprovalRequested), 0u);
}

TEST_F(ApprovalBranchTest, AGrantForAnotherModelDoesNotPay) {
  const auto now = core::now_utc();
  // The amount would cover the request, 1000 against 120, and the agent and provider match. Only
  // the model differs, so the 504 below can come from nothing but the scope.
  policy::approval_store::ApprovalRow row{
      "qba_other", now, now + 300s, "a1", "anthropic/claude-y", 1000, std::nullopt,
      R"({"agent_id":"a1","provider":"anthropic","model_glob":"claude-y"})", 300, 300};
  ASSERT_TRUE(policy::approval_store::insert_pending(h_.pool(), row));
  ASSERT_TRUE(*policy::approval_store::mark_resolved(h_.pool(), "qba_other", true, std::nullopt));
  Answer a = h_.post("/v1/messages", kClaude, kAgent);
  EXPECT_EQ(a.status, 504u);
  // The unused grant and the row of the hold that was opened instead.
  EXPECT_EQ(query_int(h_.pool(), "SELECT COUNT(*) FROM approvals"), 2);
  EXPECT_EQ(query_int(h_.pool(), "SELECT remaining_cents FROM approvals WHERE id = 'qba_other'"),
            1000);
}

TEST_F(ApprovalBranchTest, AGrantedHoldGoesOnAndDrawsItsOwnGrant) {
  h_.state().approval_hold = 30s;
  // Started before the request, since `gate` does not return until the hold is over.
  auto operator_ = resolve_when_pending(true);
  auto r = h_.gate("anthropic", "/v1/messages", kClaude, kAgent);
  // Joined before the assertions, so the operator thread is done with the harness whichever of
  // them fails.
  operator_.get();
  ASSERT_TRUE(std::holds_alternative<GatePass>(r));
  const auto& pass = std::get<GatePass>(r);
  ASSERT_TRUE(pass.outcome_override);
  // The label tells a granted hold from a pre-approval draw, which is "approval_consumed"; the
  // outcome is the same for both.
  EXPECT_EQ(pass.outcome_override->label, "approval_granted");
  EXPECT_EQ(pass.outcome_override->outcome, core::Outcome::kApprovalGranted);
  // The hold's row: the agent, provider/model, the projected cost and a scope of exactly this
  // agent, provider and model; drawn whole by the request that waited.
  EXPECT_EQ(query_text(h_.pool(), "SELECT requested_action FROM approvals"), "anthropic/claude-x");
  EXPECT_EQ(query_int(h_.pool(), "SELECT estimated_cost_cents FROM approvals"), 120);
  EXPECT_EQ(query_text(h_.pool(), "SELECT scope_predicate FROM approvals"),
            R"({"agent_id":"a1","provider":"anthropic","model_glob":"claude-x"})");
  EXPECT_EQ(query_int(h_.pool(), "SELECT valid_for_seconds FROM approvals"), 300);
  // The row was made for 120 cents and the request draws 120, so nothing is left and the row ends
  // as consumed rather than granted.
  EXPECT_EQ(query_text(h_.pool(), "SELECT status FROM approvals"), "consumed");
  EXPECT_EQ(query_text(h_.pool(), "SELECT source FROM approval_consumptions"), "inline_hold");
  ASSERT_TRUE(eventually([&] { return alerts_of(alerts::AlertKind::kApprovalRequested) == 1; }));
  auto alert = h_.transport().alerts().at(0);
  EXPECT_EQ(alert.severity, alerts::Severity::kWarning);
  // Compared as parsed JSON, so the order of the members does not matter.
  EXPECT_EQ(alert.payload,
            nlohmann::json::parse(R"({"agent_id":"a1","approval_caps":["gate"],
                "message":"approval requested for caps [\"gate\"]","provider":"anthropic"})"));
  EXPECT_TRUE(h_.rows().rows().empty());  // the completion row is forwarding's
}

TEST_F(ApprovalBranchTest, ADeniedHoldAnswers402WithLimitZero) {
  h_.state().approval_hold = 30s;
  auto operator_ = resolve_when_pending(false);
  Answer a = h_.post("/v1/messages", kClaude, kAgent);
  operator_.get();
  EXPECT_EQ(a.status, 402u);
  // The body reports a limit of 0 in place of the cap's own, so the message reads 120c > 0c. It is
  // compared as text, which pins the member order too.
  EXPECT_EQ(a.body,
            R"({"error":{"type":"quillbeck_blocked","cap_id":"gate","projected_cents":120,)"
            R"("limit_cents":0,"appeal_url":"http://127.0.0.1:4747/#caps/gate",)"
            R"("message":"Cap 'gate' would be exceeded: projected 120c > limit 0c"}})");
  // A denied request never reaches forwarding, so the branch has to leave the row itself. It is
  // read without a wait, which requires it to be recorded before the answer arrives.
  auto rows = h_.rows().rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].decision, "approval_denied");
  EXPECT_EQ(rows[0].outcome, core::Outcome::kApprovalDenied);
  EXPECT_EQ(rows[0].estimated_cost_cents, 120);
  ASSERT_EQ(rows[0].binding_caps.size(), 1u);
  EXPECT_EQ(rows[0].binding_caps[0].as_str(), "gate");
}

TEST_F(ApprovalBranchTest, AnUnansweredHoldAnswers504) {
  Answer a = h_.post("/v1/messages", kClaude, kAgent);
  EXPECT_EQ(a.status, 504u);
  EXPECT_EQ(a.body, R"({"error":{"type":"approval_timeout"}})");
  auto rows = h_.rows().rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].decision, "approval_timeout");
  EXPECT_EQ(rows[0].outcome, core::Outcome::kApprovalTimeout);
  EXPECT_EQ(rows[0].binding_caps.at(0).as_str(), "gate");
  // A time-out leaves the approval open, unlike an agent that leaves or a kill switch, which turn
  // it to expired.
  EXPECT_EQ(query_text(h_.pool(), "SELECT status FROM approvals"), "pending");
}

TEST_F(ApprovalBranchTest, StoppingTheServerEndsAHoldAsATimeOut) {
  // Far longer than the test should take, so a 504 that comes promptly is due to the stop.
  h_.state().approval_hold = 300s;
  core::CancellationToken stop;
  auto stopper = std::async(std::launch::async, [&] {
    // The pending row proves that the request is already held. Cancelling earlier would test a
    // stop that came before the hold.
    ASSERT_TRUE(eventually([&] {
      return query_int(h_.pool(), "SELECT COUNT(*) FROM approvals WHERE status = 'pending'") == 1;
    }));
    stop.cancel();
  });
  auto r = h_.gate("anthropic", "/v1/messages", kClaude, kAgent, stop);
  stopper.get();
  ASSERT_TRUE(std::holds_alternative<http::Response>(r));
  EXPECT_EQ(static_cast<unsigned>(std::get<http::Response>(r).status()), 504u);
  ASSERT_EQ(h_.rows().rows().size(), 1u);
  EXPECT_EQ(h_.rows().rows()[0].decision, "approval_timeout");
}

// The agent's request as raw bytes, for a test that closes the connection itself.
std::string raw_request(const std::string& body) {
  // The length is taken from the body, 50 for `kClaude`, and the blank line ends the headers. A
  // wrong length would leave the server waiting for more bytes or cutting the body short.
  return "POST /v1/messages HTTP/1.1\r\nHost: x\r\nquillbeck-agent: a1\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A held request whose agent closed its connection is not forwarded: its approval is withdrawn
// at once (announced to the panel), an operator's late grant finds nothing to grant, no grant
// is drawn and the row records client_cancelled.
TEST_F(ApprovalBranchTest, AHeldRequestWhoseAgentLeftIsWithdrawn) {
  h_.state().approval_hold = 300s;
  // Atomic because the provider's handler and the test body may run on different threads.
  std::atomic<int> forwarded{0};
  // It answers 200, so a request forwarded by mistake would succeed and be counted rather than
  // fail unnoticed.
  testing::FakePeer provider(h_.io(), [&](http::Request&) -> http::Task<http::Response> {
    ++forwarded;
    co_return http::Response::json(http::bhttp::status::ok, "{}");
  });
  h_.state().forward.anthropic_base = provider.base();
  // Subscribed before the request is sent, so the event of the withdrawal cannot be missed.
  auto live = h_.state().forward.panel_events.subscribe();
  std::string id;
  {
    // The inner scope is the agent's lifetime: its end destroys the connection, and it ends only
    // once the pending row exists. The id is kept outside for the checks that follow.
    http::testing::RawConn agent(h_.port());
    agent.send(raw_request(kClaude));
    ASSERT_TRUE(eventually([&] {
      auto t = query_text(h_.pool(), "SELECT id FROM approvals WHERE status = 'pending'");
      if (t) id = *t;
      return t.has_value();
    }));
  }  // the agent gives up
  // With the agent gone there is no answer to wait for, so the completion row marks the end of the
  // request.
  ASSERT_TRUE(h_.rows().wait(1));
  auto rows = h_.rows().rows();
  EXPECT_EQ(rows[0].decision, "client_cancelled");
  EXPECT_EQ(rows[0].outcome, core::Outcome::kClientCancelled);
  EXPECT_EQ(rows[0].estimated_cost_cents, 120);
  EXPECT_EQ(rows[0].binding_caps.at(0).as_str(), "gate");
  EXPECT_EQ(query_text(h_.pool(), "SELECT status FROM approvals"), "expired");
  // False is not a store failure: the call worked but found no pending row under this id.
  EXPECT_FALSE(*policy::approval_store::mark_resolved(h_.pool(), id, true, std::nullopt));
  EXPECT_EQ(query_int(h_.pool(), "SELECT COUNT(*) FROM approval_consumptions"), 0);
  bool announced = false;
  // Other events may have been published as well, so the queue is drained and searched instead of
  // checking its first entry.
  for (auto e = live.try_recv(); e; e = live.try_recv()) {
    announced |= *e == events::PanelEvent(events::PanelEvent::ApprovalResolved{id, "expired"});
  }
  EXPECT_TRUE(announced);
  // Leaves time for a late forward or a second row to appear before both are ruled out.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(forwarded, 0);
  EXPECT_EQ(h_.rows().rows().size(), 1u);
}

// The agent's kill switch ends its held request at once with 499, the global one with the
// kill-switch block; either way the approval is withdrawn and nothing is drawn.
TEST_F(ApprovalBranchTest, AKillSwitchEndsAHoldAtOnce) {
  // The two cases share one harness, so rows and expired approvals add up from turn to turn and
  // are checked against the turn number `n`.
  struct Case {
    bool global;
    unsigned status;
    std::string decision;
    core::Outcome outcome;
  };
  const Case cases[] = {
      {false, 499, "kill_switched", core::Outcome::kKillSwitched},
      {true, 402, "blocked", core::Outcome::kCapBlocked},
  };
  h_.state().approval_hold = 300s;
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.global ? "global" : "agent");
    ++n;
    auto killer = std::async(std::launch::async, [&] {
      ASSERT_TRUE(eventually([&] {
        // The first turn's approval is expired by the second turn, so a count of one always means
        // the current hold.
        return query_int(h_.pool(), "SELECT COUNT(*) FROM approvals WHERE status = 'pending'") == 1;
      }));
      if (c.global) {
        // The global switch is a coroutine of the policy engine and must be run on the harness's
        // loop; the agent's switch is a plain call.
        auto r = h_.io().run(h_.state().policy->kill_switch_global(true, "test"));
        ASSERT_TRUE(r);
      } else {
        h_.state().kill_switches.cancel(core::AgentId::parse("a1").value(), "test");
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    Answer a = h_.post("/v1/messages", kClaude, kAgent);
    killer.get();
    // A loose bound for slow machines, yet well under the 300 second hold, so the hold cannot have
    // ended by running out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.global) {
      EXPECT_NE(a.body.find(R"("cap_id":"kill_switch")"), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.body, "kill switch fired");
    }
    ASSERT_TRUE(h_.rows().wait(n));
    auto row = h_.rows().rows().at(n - 1);
    EXPECT_EQ(row.decision, c.decision);
    EXPECT_EQ(row.outcome, c.outcome);
    // One expired approval after the first turn, two after the second.
    EXPECT_EQ(query_int(h_.pool(), "SELECT COUNT(*) FROM approvals WHERE status = 'expired'"),
              static_cast<std::int64_t>(n));
    EXPECT_EQ(query_int(h_.pool(), "SELECT COUNT(*) FROM approval_consumptions"), 0);
    // Both switches are released whichever one fired, so the next turn's request starts with
    // neither set and can reach its hold.
    h_.state().kill_switches.release(core::AgentId::parse("a1").value());
    ASSERT_TRUE(h_.io().run(h_.state().policy->kill_switch_global(false, "")));
  }
}

// One approval pays for one request: a second request of the same agent and model that comes
// while the granted hold has not yet read its decision does not draw the grant; it is held in
// its turn, and the held request draws its own grant.
TEST_F(ApprovalBranchTest, AGrantedHoldIsDrawnOnlyByTheRequestThatWaited) {
  h_.state().approval_hold = 30s;
  h_.state().approval_poll = 1000ms;  // a wide gap between a decision and its reading
  // Runs on its own thread because this test needs two requests open together.
  auto held = std::async(std::launch::async,
                         [&] { return h_.gate("anthropic", "/v1/messages", kClaude, kAgent); });
  std::string id;
  ASSERT_TRUE(eventually([&] {
    auto t = query_text(h_.pool(), "SELECT id FROM approvals WHERE status = 'pending'");
    if (t) id = *t;
    return t.has_value();
  }));
  // Granted while the first request is most likely still between two polls, which opens the gap
  // the second request arrives in.
  ASSERT_TRUE(*policy::approval_store::mark_resolved(h_.pool(), id, true, std::nullopt));

  // A token for the second request alone, so that ending it leaves the first one to read its
  // decision.
  core::CancellationToken stop_second;
  auto second = std::async(std::launch::async, [&] {
    return h_.gate("anthropic", "/v1/messages", kClaude, kAgent, stop_second);
  });
  // The first approval is no longer pending, so the one counted here belongs to the second
  // request: it was held and did not take the grant.
  ASSERT_TRUE(eventually([&] {
    return query_int(h_.pool(), "SELECT COUNT(*) FROM approvals WHERE status = 'pending'") == 1;
  }));
  stop_second.cancel();
  auto r2 = second.get();
  ASSERT_TRUE(std::holds_alternative<http::Response>(r2));
  EXPECT_EQ(static_cast<unsigned>(std::get<http::Response>(r2).status()), 504u);

  auto r1 = held.get();
  ASSERT_TRUE(std::holds_alternative<GatePass>(r1));
  EXPECT_EQ(std::get<GatePass>(r1).outcome_override->label, "approval_granted");
  // Approval, source and request are joined into one string, so a single comparison ties the draw
  // to the right hold and to the request that waited. The count below shows it is the only draw.
  EXPECT_EQ(query_text(h_.pool(),
                       "SELECT approval_id || ' ' || source || ' ' || request_id "
                       "FROM approval_consumptions"),
            id + " inline_hold " + std::string(std::get<GatePass>(r1).request_id->as_str()));
  EXPECT_EQ(query_int(h_.pool(), "SELECT COUNT(*) FROM approval_consumptions"), 1);
}

TEST_F(ApprovalBranchTest, AFailingStoreAnswers500AfterTheAlert) {
  // With both tables gone the draw fails first and the request falls back to a hold, which cannot
  // store its row either; that second failure gives the 500.
  store::testing::exec_ok(h_.pool(), "DROP TABLE approval_consumptions");
  store::testing::exec_ok(h_.pool(), "DROP TABLE approvals");
  // Capturing has to begin before the request, or the warning would be lost.
  auto log = core::testing::capture_target(kProxyLogTarget);
  Answer a = h_.post("/v1/messages", kClaude, kAgent);
  EXPECT_EQ(a.status, 500u);
  // `rfind` from position 0 tests for a prefix, leaving the store's own error text open.
  EXPECT_EQ(a.body.rfind("approval flow: ", 0), 0u) << a.body;
  EXPECT_EQ(log->count(spdlog::level::warn, "try_consume failed; falling back to inline hold: "),
            1u);
  ASSERT_TRUE(eventually([&] { return alerts_of(alerts::AlertKind::kApprovalRequested) == 1; }));
  EXPECT_TRUE(h_.rows().rows().empty());
}

TEST_F(ApprovalBranchTest, ParallelDrawsNeverPayOutMoreThanTheGrant) {
  // That is 660 cents. Five draws of 120 take 600, and the 60 left are less than one request's
  // cost.
  grant("qba_shared", 5 * 120 + 60);  // five requests' worth, and a rest that pays for none
  constexpr int kRequests = 16;
  // The futures are kept until all requests are started. A dropped one would wait for its request
  // at once and make the draws run one after another.
  std::vector<std::future<GateResult>> runs;
  for (int i = 0; i < kRequests; ++i) {
    runs.push_back(std::async(std::launch::async, [this] {
      return h_.gate("anthropic", "/v1/messages", kClaude, kAgent);
    }));
  }
  int consumed = 0, timed_out = 0;
  for (auto& f : runs) {
    auto r = f.get();
    if (auto* pass = std::get_if<GatePass>(&r)) {
      ASSERT_TRUE(pass->outcome_override);
      EXPECT_EQ(pass->outcome_override->label, "approval_consumed");
      ++consumed;
    } else {
      EXPECT_EQ(static_cast<unsigned>(std::get<http::Response>(r).status()), 504u);
      ++timed_out;
    }
  }
  EXPECT_EQ(consumed, 5);
  // The other 11 find too little left, are held with nobody to answer and time out after the
  // fixture's one second.
  EXPECT_EQ(timed_out, kRequests - 5);
  // The draws and the balance must agree: 5 x 120 = 600 drawn and 660 - 600 = 60 remaining. A draw
  // paid twice or lost would break one of the two.
  EXPECT_EQ(query_int(h_.pool(),
                      "SELECT SUM(amount_cents) FROM approval_consumptions "
                      "WHERE approval_id = 'qba_shared'"),
            600);
  EXPECT_EQ(query_int(h_.pool(), "SELECT remaining_cents FROM approvals WHERE id = 'qba_shared'"),
            60);
}

}  // namespace
}  // namespace quillbeck::proxy

namespace quillbeck::proxy {
namespace {

// Through the whole route: a request paid from a grant reaches the provider and its final row
// carries the approval's label; the provider sees neither the agent nor the tag headers.
TEST(ApprovalThroughForwarding, TheFinalRowCarriesTheApprovalLabel) {
  testing::ProxyHarness h;
  h.set_caps({policy::Cap{core::CapId::parse("gate").value(), {}, 3600, 1,
                          core::Action::kRequireApproval}});
  // Guards `seen_headers`, which the provider's handler fills and the test reads. Both are
  // declared before the provider, so they outlive the handler that refers to them.
  std::mutex mu;
  std::string seen_headers;
  testing::FakePeer provider(h.io(), [&](http::Request& req) -> http::Task<http::Response> {
    {
      std::lock_guard lock(mu);
      for (const auto& f : req.headers()) {
        seen_headers += std::string(f.name_string()) + ";";
      }
    }
    co_return http::Response::json(
        http::bhttp::status::ok,
        R"({"content":[],"usage":{"input_tokens":1000000,"output_tokens":0}})");
  });
  h.state().forward.anthropic_base = provider.base();
  // Forwarding needs a client, which is built on the harness's own executor and set before the
  // server starts.
  h.state().forward.direct_client =
      std::make_shared<http::Client>(http::Client::make(h.io().executor()).value());
  h.start();
  const auto now = core::now_utc();
  // The scope names only the agent, with no provider or model, and the request is still paid from
  // it.
  policy::approval_store::ApprovalRow row{
      "qba_pre", now, now + 300s, "a1", "anthropic/claude-x", 1000, std::nullopt,
      R"({"agent_id":"a1"})", 300, 300};
  ASSERT_TRUE(policy::approval_store::insert_pending(h.pool(), row));
  ASSERT_TRUE(*policy::approval_store::mark_resolved(h.pool(), "qba_pre", true, std::nullopt));

  Answer a = h.post("/v1/messages", kClaude,
                    {{"quillbeck-agent", "a1"}, {"Quillbeck-Tag-Team", "t"}});
  EXPECT_EQ(a.status, 200u) << a.body;
  // The row may be finished after the agent has its answer, so it is waited for.
  ASSERT_TRUE(h.rows().wait(1));
  auto rows = h.rows().rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].decision, "approval_consumed");
  EXPECT_EQ(rows[0].outcome, core::Outcome::kApprovalGranted);
  EXPECT_EQ(rows[0].estimated_cost_cents, 120);
  // The provider reports 1,000,000 input tokens, which at 120 cents per million come to the same
  // 120 as the estimate.
  EXPECT_EQ(rows[0].actual_cost_cents, 120);
  // The tag header was sent as `Quillbeck-Tag-Team`; the row keeps the part after the prefix, in
  // lower case.
  EXPECT_EQ(rows[0].tags.at("team"), "t");
  std::lock_guard lock(mu);
  // The first letter is left out so that one search finds both spellings, `quillbeck-agent` and
  // `Quillbeck-Tag-Team`.
  EXPECT_EQ(seen_headers.find("uillbeck"), std::string::npos) << seen_headers;
}

}  // namespace
}  // namespace quillbeck::proxy
