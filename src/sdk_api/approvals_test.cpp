// POST /v1/approvals: the checks, the stored row, and a hold that is granted, denied or runs out.
#include "policy/approval_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "sdk_api/test_support.hpp"

namespace quillbeck::sdk_api {
namespace {

using testing::Answer;
using testing::Harness;
using testing::query_int;
using testing::query_text;
namespace sa = policy::approval_store;

// The extra text is spliced in between two fields, so it must end with a comma, as in
// "ttl_seconds":0, or be empty.
std::string body(const std::string& extra = "", const std::string& agent = "bot-1",
                 std::int64_t cents = 250) {
  return R"({"agent_id":")" + agent + R"(","requested_action":"run the batch",)" + extra +
         R"("estimated_cost_cents":)" + std::to_string(cents) + "}";
}

// Resolves the first pending approval once it exists, from another thread.
std::thread resolve_when_pending(const store::Pool& pool, bool grant) {
  // A thread is needed because the HTTP call under test returns only when its hold ends. The pool
  // is captured by reference, so the caller has to join before its harness goes away.
  return std::thread([&pool, grant] {
    std::optional<std::string> id;
    // The row appears only after the request has passed its checks, so the thread polls for it and
    // does not assume it is there.
    ASSERT_TRUE(testing::eventually([&] {
      id = query_text(pool, "SELECT id FROM approvals WHERE status = 'pending' LIMIT 1");
      return id.has_value();
    }));
    ASSERT_TRUE(sa::mark_resolved(pool, *id, grant, std::string("ops")).value());
  });
}

TEST(Approvals, Checks) {
  Harness h;
  struct Case {
    std::string body;
    std::string token;
    int status;
    std::string answer;
  };
  // The first row breaks two rules at once, and the expected message shows that the agent id is
  // checked before the cost. A null ttl_seconds is refused by the body reader, although leaving
  // the field out is fine; its empty answer means the text is not compared.
  const std::vector<Case> cases = {
      {body("", "bad id", -1), testing::kLegacyToken, 400, "invalid agent_id"},  // order holds
      {body("", "bot-1", -1), testing::kLegacyToken, 400, "estimated_cost_cents must be >= 0"},
      {body(R"("valid_for_seconds":0,)"), testing::kLegacyToken, 400,
       "valid_for_seconds must be 1..=86400"},
      {body(R"("valid_for_seconds":86401,)"), testing::kLegacyToken, 400,
       "valid_for_seconds must be 1..=86400"},
      {body(R"("ttl_seconds":null,)"), testing::kLegacyToken, 422, ""},
      {body(), "", 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    Answer a = h.call("POST", "/v1/approvals", c.body, c.token);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (!c.answer.empty()) EXPECT_EQ(a.body, c.answer);
  }
  // A refused request must not leave a row behind.
  EXPECT_EQ(query_int(h.pool(), "SELECT COUNT(*) FROM approvals"), 0);
}

TEST(Approvals, GrantedDuringTheHold) {
  Harness h;
  // Subscribed before the request, so that the creation event is not missed.
  auto events = h.state().events.subscribe();
  auto op = resolve_when_pending(h.pool(), true);
  Answer a = h.call("POST", "/v1/approvals",
                    body(R"("provider":"anthropic","model":"claude-*","justification":"why",)"
                         R"("valid_for_seconds":1,)",
                         "bot-1", 0));
  op.join();
  ASSERT_EQ(a.status, 200);
  nlohmann::json j = nlohmann::json::parse(a.body);
  const std::string id = j["approval_id"];
  EXPECT_EQ(a.body, R"({"decision":"granted","approval_id":")" + id + R"("})");
  EXPECT_EQ(id.rfind("qba_", 0), 0u);
  EXPECT_EQ(query_text(h.pool(), "SELECT scope_predicate FROM approvals WHERE id = '" + id + "'"),
            R"({"agent_id":"bot-1","provider":"anthropic","model_glob":"claude-*"})");
  // The expected text is "why", then 300, the default ttl_seconds since the request names none,
  // then the 1 sent as valid_for_seconds, then the action.
  EXPECT_EQ(query_text(h.pool(),
                       "SELECT justification || ttl_seconds || valid_for_seconds || "
                       "requested_action FROM approvals"),
            "why3001run the batch");
  std::vector<std::string> kinds;
  // Reads until nothing is waiting; exactly two events are expected, creation before resolution.
  for (auto e = events.try_recv(); e; e = events.try_recv()) kinds.push_back(e->to_json_text());
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_NE(kinds[0].find("approval_created"), std::string::npos);
  EXPECT_NE(kinds[1].find("approval_resolved"), std::string::npos);
  EXPECT_NE(kinds[1].find("granted"), std::string::npos);
}

TEST(Approvals, DeniedAndTheHoldCeiling) {
  Harness h;
  auto op = resolve_when_pending(h.pool(), false);
  // 7200 is above the ceiling of 3600, so the lowered value must be in the row.
  Answer a = h.call("POST", "/v1/approvals", body(R"("ttl_seconds":7200,)"));
  op.join();
  EXPECT_EQ(nlohmann::json::parse(a.body)["decision"], "denied");
  EXPECT_EQ(query_int(h.pool(), "SELECT ttl_seconds FROM approvals"), 3600);
  // julianday counts in days, so the difference times 86400 is in seconds, and ROUND takes out the
  // floating-point error. This shows that the ceiling shapes the expiry time too, not just the
  // ttl_seconds column.
  EXPECT_EQ(query_int(h.pool(),
                      "SELECT CAST(ROUND((julianday(expires_at) - julianday(created_at)) * 86400) "
                      "AS INTEGER) FROM approvals"),
            3600);
  EXPECT_EQ(query_text(h.pool(), "SELECT scope_predicate FROM approvals"),
            R"({"agent_id":"bot-1"})");
}

TEST(Approvals, TimeoutLeavesTheRowPending) {
  Harness h;
  // Nobody resolves these requests. A hold of 0 seconds still stores its row and answers with a
  // timeout.
  for (const std::string ttl : {"0", "1"}) {
    Answer a = h.call("POST", "/v1/approvals", body(R"("ttl_seconds":)" + ttl + ","));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(nlohmann::json::parse(a.body)["decision"], "timeout") << ttl;
  }
  // One row for each of the two holds; running out of time does not close the approval itself.
  EXPECT_EQ(query_int(h.pool(), "SELECT COUNT(*) FROM approvals WHERE status = 'pending'"), 2);
  EXPECT_EQ(query_text(h.pool(), "SELECT group_concat(ttl_seconds) FROM approvals"), "0,1");
}

TEST(Approvals, ADefaultHoldEndsWithTimeoutWhenTheServerStops) {
  Harness h;
  // Waiting for the row makes the stop fall inside the hold and not ahead of the request. Without
  // the stop, the default hold would last 300 seconds.
  std::thread stopper([&] {
    ASSERT_TRUE(testing::eventually(
        [&] { return query_int(h.pool(), "SELECT COUNT(*) FROM approvals") == 1; }));
    EXPECT_TRUE(h.stop());
  });
  Answer a = h.call("POST", "/v1/approvals", body());
  stopper.join();
  EXPECT_EQ(nlohmann::json::parse(a.body)["decision"], "timeout");
  EXPECT_EQ(query_text(h.pool(), "SELECT ttl_seconds || '/' || valid_for_seconds FROM approvals"),
            "300/3600");
}

TEST(Approvals, AFailingFlowAnswers500) {
  Harness h;
  store::testing::exec_ok(h.pool(), "DROP TABLE approval_consumptions");
  store::testing::exec_ok(h.pool(), "DROP TABLE approvals");
  // Key and body are good, so the request gets as far as the flow, which has no table to store its
  // row in.
  Answer a = h.call("POST", "/v1/approvals", body());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "approval flow error");
}

}  // namespace
}  // namespace quillbeck::sdk_api
