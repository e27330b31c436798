// POST /v1/spend/observe: the audit row it makes, its refusals, the consumption link and the
// answer when the audit queue cannot take the report.
#include <gtest/gtest.h>

#include "core/test_log_capture.hpp"
#include "policy/approval_store.hpp"
#include "sdk_api/test_support.hpp"

namespace quillbeck::sdk_api {
namespace {

using testing::Answer;
using testing::Harness;
using testing::query_int;
using testing::query_text;
namespace sa = policy::approval_store;

// Just the six required fields. The negative cost checks that the sign survives to the database.
const std::string kMinimal =
    R"({"agent_id":"bot-1","provider":"openai","source":"sdk_python","estimated_cost_cents":-3,)"
    R"("decision":"allowed","outcome":"success"})";

// Adds raw JSON members to a valid report. `fields` must not be empty, since a comma stands before
// it, and must not repeat the members already given.
std::string with(const std::string& fields) {
  return R"({"agent_id":"bot-1","provider":"openai","source":"sdk_ts","estimated_cost_cents":5,)"
         R"("decision":"allowed","outcome":"success",)" +
         fields + "}";
}

// The 204 says only that the event was queued; the writer inserts the row later, so the table has
// to be polled. The id goes into the SQL as it is and must hold no quote.
bool row_written(const Harness& h, const std::string& id) {
  return testing::eventually([&] {
    return query_int(h.pool(), "SELECT COUNT(*) FROM spend_events WHERE id = '" + id + "'") == 1;
  });
}

// Checks what a report gets when it leaves out its optional fields: a generated request id, empty
// collections, and NULL in the columns looked at.
TEST(SpendObserve, MinimalBodyMakesARowWithANewRequestId) {
  Harness h;
  Answer a = h.call("POST", "/v1/spend/observe", kMinimal);
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  ASSERT_TRUE(testing::eventually(
      [&] { return query_int(h.pool(), "SELECT COUNT(*) FROM spend_events") == 1; }));
  const auto id = query_text(h.pool(), "SELECT id FROM spend_events").value();
  EXPECT_EQ(id.rfind("qbr_", 0), 0u);
  // The event carries no separate id, so the row is keyed by its request id.
  EXPECT_EQ(query_text(h.pool(), "SELECT request_id FROM spend_events"), id);
  // In SQL, joining with NULL gives NULL, so this one comparison also proves that none of the five
  // columns is NULL. The pieces are "[]", "{}", "sdk_python", "-3" and "success".
  EXPECT_EQ(query_text(h.pool(),
                       "SELECT binding_caps || tags || source || estimated_cost_cents || outcome "
                       "FROM spend_events"),
            "[]{}sdk_python-3success");
  // The legacy token belongs to no team, hence the NULL team_id.
  EXPECT_EQ(query_int(h.pool(),
                      "SELECT COUNT(*) FROM spend_events WHERE model IS NULL AND input_tokens IS "
                      "NULL AND actual_cost_cents IS NULL AND ttft_ms IS NULL AND team_id IS NULL"),
            1);
  // The connection's calling process (curl) is recorded.
  EXPECT_EQ(query_int(h.pool(), "SELECT peer_uid FROM spend_events"),
            static_cast<std::int64_t>(::getuid()));
  EXPECT_GT(query_int(h.pool(), "SELECT peer_pid FROM spend_events"), 0);
  // `value_or` turns a NULL path into a failed expectation instead of an exception.
  EXPECT_NE(query_text(h.pool(), "SELECT peer_exe FROM spend_events").value_or("").find("curl"),
            std::string::npos);
}

// The agent token belongs to a key of team 7. The body names no team, so a 7 in the row can come
// only from the key.
TEST(SpendObserve, FullBodyAndTheKeysTeam) {
  Harness h;
  Answer a = h.call(
      "POST", "/v1/spend/observe",
      with(R"("model":"gpt-4o","input_tokens":10,"output_tokens":20,"actual_cost_cents":-7,)"
           R"("binding_caps":["daily","b-2"],"tags":{"env":"prod"},"request_id":"req-ABC-1",)"
           R"("upstream_status":200,"duration_ms":1234)"),
      testing::kAgentToken);
  EXPECT_EQ(a.status, 204);
  ASSERT_TRUE(row_written(h, "req-ABC-1"));
  // The digits run together: 10, 20 and -7 after the model, then 200, 1234 and the team's 7 at the
  // end.
  EXPECT_EQ(query_text(h.pool(),
                       "SELECT model || input_tokens || output_tokens || actual_cost_cents || "
                       "binding_caps || tags || upstream_status || duration_ms || team_id "
                       "FROM spend_events"),
            R"(gpt-4o1020-7["daily","b-2"]{"env":"prod"}20012347)");
}

TEST(SpendObserve, Refusals) {
  Harness h;
  struct Case {
    std::string body;
    std::string token;
    int status;
    std::string answer;
  };
  // A well-formed report with an id that does not parse is a 400 with a plain message. A wrong
  // shape, a null collection or an unlisted word is a 422, whose text is not compared: an empty
  // `answer` skips that check. Words are case-sensitive, so "Proxy" is refused.
  const std::vector<Case> cases = {
      {with(R"("request_id":"")"), testing::kLegacyToken, 400, "invalid request_id"},
      {with(R"("request_id":"a b")"), testing::kLegacyToken, 400, "invalid request_id"},
      {with(R"("binding_caps":["ok","not ok"])"), testing::kLegacyToken, 400, "invalid cap_id"},
      {R"({"agent_id":"a.b","provider":"p","source":"mcp","estimated_cost_cents":1,"decision":"d","outcome":"success"})",
       testing::kLegacyToken, 400, "invalid agent_id"},
      {with(R"("binding_caps":null)"), testing::kLegacyToken, 422, ""},
      {with(R"("tags":null)"), testing::kLegacyToken, 422, ""},
      {R"({"agent_id":"a","provider":"p","source":"Proxy","estimated_cost_cents":1,"decision":"d","outcome":"success"})",
       testing::kLegacyToken, 422, ""},
      {R"({"agent_id":"a","provider":"p","source":"proxy","estimated_cost_cents":1,"decision":"d","outcome":"ok"})",
       testing::kLegacyToken, 422, ""},
      // A bad body is refused before the key check.
      {R"({"agent_id":"a"})", "", 422, ""},
      {kMinimal, "", 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    Answer a = h.call("POST", "/v1/spend/observe", c.body, c.token);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (!c.answer.empty()) EXPECT_EQ(a.body, c.answer) << c.body;
  }
  // Wait for the writer to have had its chance: no refused report made a row.
  EXPECT_EQ(h.call("POST", "/v1/spend/observe", with(R"("request_id":"marker")")).status, 204);
  ASSERT_TRUE(row_written(h, "marker"));
  // The one row is the marker's own.
  EXPECT_EQ(query_int(h.pool(), "SELECT COUNT(*) FROM spend_events"), 1);
}

// Builds an approved grant with one consumption drawn from it, then reports twice against that
// consumption. The first report links it; the second is still accepted as spend but must leave the
// link alone.
TEST(SpendObserve, LinksTheConsumptionOnce) {
  Harness h;
  // Installed before the first request, so that a warning from either report would be counted.
  auto capture = core::testing::capture_target(kLogTarget);
  const auto now = core::now_utc();
  sa::ApprovalRow row{"qba_g", now,          now + std::chrono::seconds(300), "bot-1", "x",
                      100,     std::nullopt, R"({"agent_id":"bot-1"})"};
  // The steps follow the life of a grant: it is stored as pending, approved, and then drawn on.
  // The consumption has no request id of its own, which leaves it open for linking.
  ASSERT_TRUE(sa::insert_pending(h.pool(), row));
  ASSERT_TRUE(sa::mark_resolved(h.pool(), "qba_g", true, std::nullopt).value());
  sa::ConsumptionRow c;
  c.id = "qbc_c1";
  c.approval_id = "qba_g";
  c.amount_cents = 10;
  c.consumed_at = now;
  c.source = "sdk_check";
  ASSERT_TRUE(sa::draw_grant(h.pool(), c, "").value());

  EXPECT_EQ(
      h.call("POST", "/v1/spend/observe", with(R"("request_id":"r-1","consumption_id":"qbc_c1")"))
          .status,
      204);
  // No polling is needed here: the handler waits for the link before it answers, unlike the audit
  // row, which is written later.
  EXPECT_EQ(query_text(h.pool(), "SELECT request_id FROM approval_consumptions"), "r-1");
  EXPECT_EQ(
      h.call("POST", "/v1/spend/observe", with(R"("request_id":"r-2","consumption_id":"qbc_c1")"))
          .status,
      204);
  // Still "r-1": the link is written only where none exists, so r-2 changes no row and the handler
  // logs the zero count.
  EXPECT_EQ(query_text(h.pool(), "SELECT request_id FROM approval_consumptions"), "r-1");
  EXPECT_EQ(capture->count(spdlog::level::warn,
                           "no unlinked consumption to backfill consumption_id=qbc_c1"),
            1u);
}

// With one slot and no reader, the first report fills the queue and the following ones are
// refused.
TEST(SpendObserve, AFullAuditQueueAnswers503AndLogsOncePerBurst) {
  Harness::Options opts;
  opts.audit_capacity = 1;
  opts.audit_writer_running = false;  // nothing takes events off the queue
  Harness h(opts);
  auto capture = core::testing::capture_target(kLogTarget);
  // Takes the only slot and leaves the refusal flag down, so the next refusal counts as the start
  // of a burst.
  EXPECT_EQ(h.call("POST", "/v1/spend/observe", kMinimal).status, 204);
  for (int i = 0; i < 3; ++i) {
    Answer a = h.call("POST", "/v1/spend/observe", kMinimal);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body, R"({"error":"audit_unavailable"})");
  }
  // Three refusals give one line: the first finds the flag down and raises it, the other two find
  // it raised.
  EXPECT_EQ(capture->count(spdlog::level::warn, "spend observation refused: audit queue full"), 1u);
}

TEST(SpendObserve, AStoppedWriterAnswers503WithoutLinking) {
  Harness::Options opts;
  // Removes the audit handle before the listener starts, which the handler treats as a closed
  // queue.
  opts.adjust = [](SdkApiState& s) { s.audit.reset(); };
  Harness h(opts);
  // The report names a consumption, but the handler returns its refusal before it reaches the
  // linking step.
  Answer a = h.call("POST", "/v1/spend/observe", with(R"("consumption_id":"qbc_x")"));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"error":"audit_unavailable"})");
}

}  // namespace
}  // namespace quillbeck::sdk_api
