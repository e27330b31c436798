// POST /v1/policy/check: the decision shapes and what each check leaves behind.
#include <gtest/gtest.h>

#include "policy/approval_store.hpp"
#include "sdk_api/test_support.hpp"

namespace quillbeck::sdk_api {
namespace {

using testing::Answer;
using testing::Harness;
namespace sa = policy::approval_store;

// Builds a cap over a one-day period of 86400 seconds. The id goes through CapId::parse and
// value(), so the tests must pass a well-formed one. Left out, the scope is a default-constructed
// predicate, and the tests below count on it matching the agents they send.
policy::Cap cap(const std::string& id, std::int64_t limit, core::Action action,
                core::ScopePredicate scope = {}) {
  policy::Cap c{core::CapId::parse(id).value()};
  c.scope = std::move(scope);
  c.period_secs = 86400;
  c.limit_cents = limit;
  c.action = action;
  return c;
}

// Splices its arguments into the JSON text unescaped. A non-empty extra lands between the model
// and the cost, so it must be complete members ending in a comma, such as
// "estimated_input_tokens":-1, with the comma included. check_body(5) ends in
// "estimated_cost_cents":5} and names bot-1.
std::string check_body(std::int64_t cents, const std::string& agent = "bot-1",
                       const std::string& extra = "") {
  return R"({"agent_id":")" + agent + R"(","provider":"openai","model":"gpt-4o",)" + extra +
         R"("estimated_cost_cents":)" + std::to_string(cents) + "}";
}

// Comparing the whole text pins the shape: alert_caps is written even when it is empty, while
// approaching_caps is left out when there is nothing in it.
TEST(PolicyCheck, AllowedWithNothingToReportHasTwoKeys) {
  Harness h;
  Answer a = h.call("POST", "/v1/policy/check", check_body(5));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, R"({"decision":"allowed","alert_caps":[]})");
}

// These requests end in a plain HTTP error instead of a decision. The statuses differ by stage: a
// negative token count makes the record unreadable and gives 422, while a negative cost is read
// and then refused with 400.
TEST(PolicyCheck, RefusalsOfItsOwnMaking) {
  Harness h;
  struct Case {
    std::string body;
    std::string token;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {check_body(5, "bad agent"), testing::kLegacyToken, 400, "invalid agent_id"},
      {check_body(5, ""), testing::kLegacyToken, 400, "invalid agent_id"},
      {check_body(5), "", 401, "unauthorized"},
      // A negative estimate would lower the counted spend of every matching cap.
      {check_body(-5), testing::kLegacyToken, 400, "estimated_cost_cents must be >= 0"},
      {check_body(5, "bot-1", R"("estimated_input_tokens":-1,)"), testing::kLegacyToken, 422, ""},
  };
  for (const auto& c : cases) {
    Answer a = h.call("POST", "/v1/policy/check", c.body, c.token);
    EXPECT_EQ(a.status, c.status) << c.body;
    // An empty answer means that only the status is compared, as for the 422 case.
    if (!c.answer.empty()) EXPECT_EQ(a.body, c.answer);
  }
}

// The second request shows what the first one left behind. Had -1000 been booked, 150 would
// project to -850 and pass the cap of 100. The projected 150 proves that the counted spend was
// still zero.
TEST(PolicyCheck, NegativeEstimateBooksNothing) {
  Harness::Options opts;
  opts.policy_state.caps = {cap("daily", 100, core::Action::kBlock)};
  Harness h(opts);
  EXPECT_EQ(h.call("POST", "/v1/policy/check", check_body(-1000)).status, 400);
  Answer a = h.call("POST", "/v1/policy/check", check_body(150));
  EXPECT_EQ(
      a.body,
      R"({"decision":"blocked","cap_id":"daily","projected_cents":150,"limit_cents":100,"approaching_caps":["daily"]})");
}

// One cap of 1 cent is scoped to a single key id, and the same 7-cent request is sent with three
// tokens. The decision therefore depends on the key alone.
TEST(PolicyCheck, KeyScopeAndKeyBudgets) {
  Harness::Options opts;
  core::ScopePredicate by_key;
  by_key.key_id = "agent-key";
  opts.policy_state.caps = {cap("key_agent-key", 1, core::Action::kBlock, by_key)};
  Harness h(opts);
  // A key limited to an application never matches a request without one (curl has no label).
  Answer denied = h.call("POST", "/v1/policy/check", check_body(7), testing::kScopedToken);
  // The scope denial uses the shape of a blocked answer with a reserved cap_id. Its limit is 0,
  // its projection is just the 7-cent estimate, and there is no approaching_caps.
  EXPECT_EQ(
      denied.body,
      R"({"decision":"blocked","cap_id":"__key_scope_denied__","projected_cents":7,"limit_cents":0})");
  // The agent's key carries its id, so its budget applies; a [bearer] token carries none.
  Answer keyed = h.call("POST", "/v1/policy/check", check_body(7), testing::kAgentToken);
  EXPECT_EQ(
      keyed.body,
      R"({"decision":"blocked","cap_id":"key_agent-key","projected_cents":7,"limit_cents":1,"approaching_caps":["key_agent-key"]})");
  // Without a key id the request falls outside the cap's scope, so 7 cents pass although the cap
  // allows 1.
  Answer legacy = h.call("POST", "/v1/policy/check", check_body(7), testing::kLegacyToken);
  EXPECT_EQ(legacy.body, R"({"decision":"allowed","alert_caps":[]})");
}

// The order of the requests matters. The token refusal comes first and must not use up the single
// request allowed per hour, or the second request would be rate limited instead of reaching the
// engine.
TEST(PolicyCheck, RateLimitCountsAChecksThatTheEngineBlocks) {
  Harness::Options opts;
  opts.policy_state.caps = {cap("hard", 10, core::Action::kBlock)};
  core::ScopePredicate agent_scope;
  agent_scope.agent_id = "*";
  // Both limits use a window of 3600 seconds. The first allows one request and sets no token
  // limit; the second allows 100 tokens and sets no request limit.
  opts.rate_limits = {policy::RateLimit{"per-agent", agent_scope, 3600, 1, std::nullopt},
                      policy::RateLimit{"tokens", agent_scope, 3600, std::nullopt, 100}};
  Harness h(opts);
  // Over the token limit: refused and not counted.
  Answer tokens = h.call(
      "POST", "/v1/policy/check",
      check_body(1, "bot-1", R"("estimated_input_tokens":90,"estimated_output_tokens":20,)"));
  // Input and output tokens are added together: 90 + 20 = 110, which is over 100.
  EXPECT_EQ(
      tokens.body,
      R"({"decision":"rate_limited","cap_id":"tokens","code":"rate_limited","which":"tokens","retry_after_secs":0})");
  // Passes the limiter (tokens absent count 0), then the engine blocks it: still counted.
  Answer blocked = h.call("POST", "/v1/policy/check", check_body(50));
  // The refused 50 cents are not booked on the cap either. If they were, the 1 cent from bot-2 at
  // the end would project to 51 and be blocked by the limit of 10.
  EXPECT_EQ(
      blocked.body,
      R"({"decision":"blocked","cap_id":"hard","projected_cents":50,"limit_cents":10,"approaching_caps":["hard"]})");
  Answer limited = h.call("POST", "/v1/policy/check", check_body(1));
  nlohmann::json j = nlohmann::json::parse(limited.body);
  EXPECT_EQ(j["decision"], "rate_limited");
  EXPECT_EQ(j["cap_id"], "per-agent");
  EXPECT_EQ(j["which"], "requests");
  // The wait is close to the full 3600-second window. The lower bound leaves ten seconds for time
  // that passes between the counted request and this one.
  EXPECT_GE(j["retry_after_secs"].get<std::uint64_t>(), 3590u);
  // Another agent has its own bucket.
  EXPECT_EQ(nlohmann::json::parse(
                h.call("POST", "/v1/policy/check", check_body(1, "bot-2")).body)["decision"],
            "allowed");
}

// Losing the engine never shows in the status, which is 200 both ways; a client has to read the
// decision. When failing closed, the answer names a reserved cap_id, projects only the estimate of
// 42 and gives a limit of 0.
TEST(PolicyCheck, EngineUnavailableFailsOpenOrClosed) {
  for (bool fail_open : {true, false}) {
    Harness::Options opts;
    opts.adjust = [fail_open](SdkApiState& s) { s.fail_open = fail_open; };
    Harness h(opts);
    h.stop_engine();
    Answer a = h.call("POST", "/v1/policy/check", check_body(42));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(
        a.body,
        fail_open
            ? R"({"decision":"allowed","alert_caps":[]})"
            : R"({"decision":"blocked","cap_id":"__policy_unavailable__","projected_cents":42,"limit_cents":0})");
  }
}

// 85 cents exceed the limit of 10 on the alert cap, which is reported without refusing the
// request. They stay below the block cap's 100 but are near enough to list it. A cap already
// exceeded counts as approaching too, so soft appears in both lists.
TEST(PolicyCheck, AlertAndApproachingCaps) {
  Harness::Options opts;
  opts.policy_state.caps = {cap("soft", 10, core::Action::kAlert),
                            cap("near", 100, core::Action::kBlock)};
  Harness h(opts);
  Answer a = h.call("POST", "/v1/policy/check", check_body(85));
  EXPECT_EQ(a.body,
            R"({"decision":"allowed","alert_caps":["soft"],"approaching_caps":["soft","near"]})");
}

// Each test gets a fresh harness with one cap that asks for approval above 10 cents. Tests that
// need an approval put it straight into the store through grant, without going through the
// approvals route.
class GrantDraw : public ::testing::Test {
 protected:
  GrantDraw() : h_(options()) {}
  // Static because it runs in the constructor's initializer list, before h_ exists.
  static Harness::Options options() {
    Harness::Options opts;
    opts.policy_state.caps = {cap("needs-ok", 10, core::Action::kRequireApproval)};
    return opts;
  }
  // A granted approval of `cents` for bot-1 on openai.
  void grant(const std::string& id, std::int64_t cents) {
    const auto now = core::now_utc();
    // The row is filled by position. It expires 300 seconds from now, well after the test has
    // drawn on it, and the JSON at the end limits it to the agent and provider that check_body
    // sends.
    sa::ApprovalRow row{id,
                        now,
                        now + std::chrono::seconds(300),
                        "bot-1",
                        "x",
                        cents,
                        std::nullopt,
                        R"({"agent_id":"bot-1","provider":"openai"})"};
    // ASSERT_TRUE leaves the function with a bare return on failure, so grant has to return void.
    // The row is first inserted as pending and then resolved as approved, the two steps a real
    // approval takes in the store.
    ASSERT_TRUE(sa::insert_pending(h_.pool(), row));
    ASSERT_TRUE(sa::mark_resolved(h_.pool(), id, true, std::nullopt).value());
  }
  Harness h_;
};

TEST_F(GrantDraw, ApprovalRequiredWithoutAGrant) {
  Answer a = h_.call("POST", "/v1/policy/check", check_body(50));
  EXPECT_EQ(
      a.body,
      R"({"decision":"approval_required","approval_caps":["needs-ok"],"approaching_caps":["needs-ok"]})");
}

// A grant of 40 cannot cover 50 and is not used in part: the decision stays approval_required and
// no consumption row is written.
TEST_F(GrantDraw, AGrantTooSmallIsNotDrawn) {
  grant("qba_small", 40);
  Answer a = h_.call("POST", "/v1/policy/check", check_body(50));
  EXPECT_EQ(nlohmann::json::parse(a.body)["decision"], "approval_required");
  EXPECT_EQ(testing::query_int(h_.pool(), "SELECT COUNT(*) FROM approval_consumptions"), 0);
}

// Two draws empty one grant: 80 - 50 leaves 30, then 30 - 30 leaves 0. A draw equal to the
// remainder is accepted, and reaching zero turns the approval's status to consumed.
TEST_F(GrantDraw, DrawsTheGrantDownToZero) {
  grant("qba_one", 80);
  Answer first = h_.call("POST", "/v1/policy/check", check_body(50));
  nlohmann::json j = nlohmann::json::parse(first.body);
  EXPECT_EQ(j["decision"], "allowed");
  EXPECT_EQ(j["consumed_approval"]["approval_id"], "qba_one");
  EXPECT_EQ(j["consumed_approval"]["amount_cents"], 50);
  EXPECT_EQ(j["consumed_approval"]["remaining_cents"], 30);
  // The consumption id is new for each draw, so it is taken from the answer and spliced into the
  // expected text. Only its prefix can be checked in advance.
  const std::string cid = j["consumed_approval"]["consumption_id"];
  EXPECT_EQ(cid.rfind("qbc_", 0), 0u);
  // The cap that wanted approval moves to alert_caps once a grant covers the request.
  EXPECT_EQ(
      first.body,
      R"({"decision":"allowed","alert_caps":["needs-ok"],"approaching_caps":["needs-ok"],"consumed_approval":{"approval_id":"qba_one","consumption_id":")" +
          cid + R"(","amount_cents":50,"remaining_cents":30}})");
  Answer second = h_.call("POST", "/v1/policy/check", check_body(30));
  EXPECT_EQ(nlohmann::json::parse(second.body)["consumed_approval"]["remaining_cents"], 0);
  EXPECT_EQ(testing::query_text(h_.pool(), "SELECT status FROM approvals WHERE id = 'qba_one'"),
            "consumed");
  // The stored row must carry the id the client was given, and its source tells that the draw came
  // from this route.
  EXPECT_EQ(testing::query_text(
                h_.pool(), "SELECT source FROM approval_consumptions WHERE id = '" + cid + "'"),
            "sdk_check");
}

TEST(PolicyCheck, AnomalyAdvisory) {
  auto detector = std::make_shared<anomaly::AnomalyDetector>(anomaly::AnomalyCfg{});
  // With these figures the expected z-score is (500 - 10) / 2 = 245, the 2 being the square root
  // of 4. Both rounds expect the same score, so a check must not shift the baseline.
  detector->set_event_baseline("bot-1", anomaly::Baseline{10, 4, 100});
  Harness::Options opts;
  // The limit is chosen so that two checks of 500 reach exactly 1000, which is still allowed. The
  // third, of 900, then projects to 1900 and is blocked.
  opts.policy_state.caps = {cap("hard", 1000, core::Action::kBlock)};
  // The test keeps its own shared pointer to the detector, so it can ask about the cooldown after
  // the requests.
  opts.adjust = [&](SdkApiState& s) { s.anomaly = detector; };
  Harness h(opts);
  // Two outliers within the cooldown: both carry the advisory.
  for (int i = 0; i < 2; ++i) {
    nlohmann::json j =
        nlohmann::json::parse(h.call("POST", "/v1/policy/check", check_body(500)).body);
    EXPECT_EQ(j["decision"], "allowed");
    EXPECT_EQ(j["anomaly"]["kind"], "cost_outlier");
    EXPECT_EQ(j["anomaly"]["observed_cents"], 500);
    EXPECT_NEAR(j["anomaly"]["z_score"].get<double>(), 245.0, 1e-9);
  }
  // The first one used the agent's cooldown.
  EXPECT_FALSE(detector->should_alert(
      "bot-1", anomaly::AnomalyKind::kEventCost,
      std::chrono::duration_cast<std::chrono::milliseconds>(core::now_utc().time_since_epoch())
          .count()));
  // A blocked outlier carries none.
  Answer blocked = h.call("POST", "/v1/policy/check", check_body(900));
  // The cap was already full before this request, and the expected answer has no approaching_caps.
  EXPECT_EQ(blocked.body,
            R"({"decision":"blocked","cap_id":"hard","projected_cents":1900,"limit_cents":1000})");
}

}  // namespace
}  // namespace quillbeck::sdk_api
