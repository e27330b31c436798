// The approval routes: expiry before listing, the listing's shapes, resolution with its role and
// team checks, and the answers for unknown and already decided approvals.
#include "core/test_log_capture.hpp"
#include "panel/routes_query.hpp"
#include "panel/routes_test_support.hpp"
#include "policy/approval_store.hpp"

namespace quillbeck::panel::testing {
namespace {

using nlohmann::json;
namespace ap = policy::approval_store;

class ApprovalRoutes : public RoutesFixture {
 protected:
  // Inserts a waiting approval that was created 10 seconds ago. With the default ttl of 300 it has
  // 290 seconds left; with a ttl of 1 it ran out 9 seconds ago. The scope's keys are written out
  // of alphabetical order so that sorting in the listing can be seen.
  void pending(const std::string& id, const std::string& agent, std::int64_t ttl = 300,
               std::optional<std::string> justification = "because") {
    ap::ApprovalRow r;
    r.id = id;
    r.created_at = core::now_utc() - std::chrono::seconds(10);
    r.expires_at = r.created_at + std::chrono::seconds(ttl);
    r.agent_id = agent;
    r.requested_action = "call gpt";
    r.estimated_cost_cents = 250;
    r.justification = std::move(justification);
    r.scope_predicate = R"({"model_glob":"gpt-*","agent_id":"a"})";
    r.ttl_seconds = ttl;
    // A fatal assertion leaves just this helper, and it compiles only because the helper returns
    // void.
    ASSERT_TRUE(ap::insert_pending(*db_.pool, r));
  }
  std::string status_of(const std::string& id) {
    // Unwraps the read and the optional without checking, so it may be used only for ids that were
    // inserted.
    return *io_.run(db_.pool->run([p = *db_.pool, id] { return ap::get_status(p, id); })).value();
  }
  // Empties the receiver while counting, so a second call counts just the events that came after
  // the first.
  std::size_t event_count(events::PanelEventReceiver& rx) {
    std::size_t n = 0;
    while (rx.try_recv()) ++n;
    return n;
  }
};

TEST_F(ApprovalRoutes, ListingExpiresFirstAndKeepsDeclaredOrder) {
  EXPECT_EQ(call(verb::get, "/api/approvals").body, R"({"rows":[],"grants":[]})");
  pending("qba_1", "a1", 300, std::nullopt);
  pending("qba_old", "a1", 1);  // created 10 s ago, waited 1 s: times out on listing
  // The scope is changed by SQL after the insert, to give the listing a stored text that is not
  // JSON. It must come out as {} and not fail the request.
  store::testing::exec_ok(*db_.pool,
                          "UPDATE approvals SET scope_predicate = 'not json' WHERE id = 'qba_1'");
  auto body = json::parse(call(verb::get, "/api/approvals").body);
  ASSERT_EQ(body["rows"].size(), 1u);
  const auto& row = body["rows"][0];
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(row["justification"].is_null());
  EXPECT_EQ(row["scope_predicate"], json::object());
  EXPECT_TRUE(row["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(status_of("qba_old"), "timeout");

  // Declared key order, nested scope keys sorted.
  pending("qba_2", "a1");
  // Granting moves qba_2 from the rows to the grants, so one answer shows both kinds of record.
  ASSERT_EQ(post_json("/api/approvals/qba_2/resolve", R"({"action":"grant"})").status, 200u);
  // The order is checked on the raw text, because nlohmann::json sorts the keys of an object when
  // it parses one. The grant's remaining_cents starts at the estimated 250.
  auto text = call(verb::get, "/api/approvals").body;
  EXPECT_NE(text.find(R"({"rows":[{"id":"qba_1","created_at":")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("grants":[{"id":"qba_2","agent_id":"a1","requested_action":"call gpt",)"
                      R"("scope_predicate":{"agent_id":"a","model_glob":"gpt-*"},)"
                      R"("estimated_cost_cents":250,"remaining_cents":250,"expires_at":")"),
            std::string::npos)
      << text;

  // One unreadable time fails the listing.
  store::testing::exec_ok(*db_.pool,
                          "UPDATE approvals SET created_at = 'yesterday' WHERE id = 'qba_1'");
  // The capture has to exist before the request that should log. The client sees just "audit
  // error", while the log line names the failing step.
  core::testing::LogCapture capture({std::string(routes::kLogTarget)});
  auto bad = call(verb::get, "/api/approvals");
  EXPECT_EQ(bad.status, 500u);
  EXPECT_EQ(bad.body, "audit error");
  EXPECT_EQ(capture.sink().count(spdlog::level::err, "list_pending: "), 1u);
}

TEST_F(ApprovalRoutes, ResolveChecksRoleTeamAndState) {
  make_users();
  // a-red gets a team and a-none is left without one, so only an admin can decide qba_none.
  ASSERT_TRUE(io_.run(teams_.assign_agent("a-red", red_)));
  pending("qba_red", "a-red");
  pending("qba_none", "a-none");
  // Subscribed before the cases run, since the count below must take in their events.
  auto rx = events_.subscribe();
  core::testing::LogCapture capture({std::string(routes::kLogTarget)});
  struct Case {
    std::string who, cookie, id, body;
    unsigned status;
    std::string answer;
  };
  const std::string forbidden_team = "forbidden: not a member of the resource's team";
  // The cases share one database and run in order. "again" gets 409 because "own team" has already
  // granted qba_red, and the refusals before it must leave qba_red pending for that grant to work.
  // A member naming an unknown id gets the team refusal, while the admin gets 404 for the same id.
  const std::vector<Case> cases = {
      {"viewer", viewer_red_, "qba_red", R"({"action":"grant"})", 403,
       "forbidden: requires member or admin role"},
      {"other team", member_blue_, "qba_red", R"({"action":"grant"})", 403, forbidden_team},
      {"no team", member_red_, "qba_none", R"({"action":"grant"})", 403, forbidden_team},
      {"member, unknown id", member_red_, "qba_x", R"({"action":"grant"})", 403, forbidden_team},
      {"bad word", member_red_, "qba_red", R"({"action":"Grant"})", 400, "invalid action"},
      {"empty word", admin_, "qba_red", R"({"action":""})", 400, "invalid action"},
      {"admin, unknown id", admin_, "qba_x", R"({"action":"grant"})", 404,
       R"({"error":"not_found"})"},
      {"own team", member_red_, "qba_red", R"({"action":"granted","reason":"ok"})", 200,
       R"({"decision":"granted","id":"qba_red","resolved":true})"},
      {"again", admin_, "qba_red", R"({"action":"deny"})", 409, R"({"error":"not_pending"})"},
      {"deny", admin_, "qba_none", R"({"action":"denied"})", 200,
       R"({"decision":"denied","id":"qba_none","resolved":true})"},
  };
  for (const auto& c : cases) {
    // Adds the case's label to a failure inside the loop.
    SCOPED_TRACE(c.who);
    auto a = post_as(c.cookie, "/api/approvals/" + c.id + "/resolve", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_EQ(event_count(rx), 2u);  // the grant and the denial only
  EXPECT_EQ(capture.sink().count(spdlog::level::info, "approval resolved"), 2u);
  EXPECT_EQ(capture.sink().count(spdlog::level::info, "reason=ok"), 1u);
  EXPECT_EQ(status_of("qba_red"), "granted");
  EXPECT_EQ(status_of("qba_none"), "denied");
  // A grant starts with its full estimate of 250 to spend, while a denial leaves the amount NULL.
  EXPECT_EQ(count("SELECT remaining_cents FROM approvals WHERE id = 'qba_red'"), 250);
  EXPECT_EQ(count("SELECT remaining_cents IS NULL FROM approvals WHERE id = 'qba_none'"), 1);
  // Both decisions record who made them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approvals WHERE resolver_user_id IS NOT NULL"), 2);
  // A body without action is the framework's refusal, before any role check.
  EXPECT_EQ(post_as(viewer_red_, "/api/approvals/qba_red/resolve", "{}").status, 422u);
}

TEST_F(ApprovalRoutes, WithoutAccountsTheResolverIsNull) {
  // make_users is not called, so the handler sees no user and the checks let the request through.
  pending("qba_1", "a1");
  auto a = post_json("/api/approvals/qba_1/resolve", R"({"action":"grant"})");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(count("SELECT resolver_user_id IS NULL FROM approvals WHERE id = 'qba_1'"), 1);
  // The grant runs valid_for_seconds (3600) from the resolution.
  EXPECT_EQ(count("SELECT CAST(round((julianday(expires_at) - julianday(resolved_at)) * 86400) "
                  "AS INTEGER) FROM approvals WHERE id = 'qba_1'"),
            3600);
}

}  // namespace
}  // namespace quillbeck::panel::testing
