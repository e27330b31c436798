// Team, membership, assignment and role routes over a migrated database.
#include <gtest/gtest.h>

#include <thread>

#include "panel/routes_test_support.hpp"

namespace quillbeck::panel::testing {
namespace {

using nlohmann::json;

// Adds nothing to the fixture. These tests create their own users instead of calling `make_users`,
// because they depend on exact administrator counts and on starting with no users.
class PeopleRoutes : public RoutesFixture {};

TEST_F(PeopleRoutes, LastAdministratorSurvivesConcurrentDemotions) {
  // Two administrators demote each other at the same moment, many times over: exactly one
  // demotion succeeds each round and one administrator always remains.
  for (int round = 0; round < 20; ++round) {
    // Clears the survivor of the previous round, so that each round starts with exactly two
    // administrators and the final count of one means something.
    store::testing::exec_ok(*db_.pool, "DELETE FROM users");
    const auto a = add_user("a" + std::to_string(round), auth::Role::kAdmin);
    const auto b = add_user("b" + std::to_string(round), auth::Role::kAdmin);
    const auto ca = cookie_for(a), cb = cookie_for(b);
    Headers ha = {{"cookie", ca}, {"content-type", "application/json"}};
    Headers hb = {{"cookie", cb}, {"content-type", "application/json"}};
    // Both tokens are fetched before the threads start, leaving only the two role changes to race.
    ha.emplace_back("x-csrf-token",
                    js(call(verb::get, "/api/auth/check", {{"cookie", ca}})).at("csrf_token"));
    hb.emplace_back("x-csrf-token",
                    js(call(verb::get, "/api/auth/check", {{"cookie", cb}})).at("csrf_token"));
    // Each thread writes one of these and they are read only after both joins, so no lock is
    // needed.
    Answer ra, rb;
    // Suppose this demotion commits first, with two administrators counted. User b is now a
    // viewer: if b's own request has not yet passed the role check it gets 403; if it has, its
    // transaction counts one administrator and gives 409.
    std::thread t1([&] {
      ra = call(verb::post, "/api/users/b" + std::to_string(round) + "/role", ha,
                R"({"role":"viewer"})");
    });
    std::thread t2([&] {
      rb = call(verb::post, "/api/users/a" + std::to_string(round) + "/role", hb,
                R"({"role":"member"})");
    });
    t1.join();
    t2.join();
    // A request whose own user was demoted first is refused by the role check (403) or by the
    // rule (409); never do both succeed.
    EXPECT_EQ((ra.status == 200) + (rb.status == 200), 1) << ra.body << " | " << rb.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE role = 'admin'"), 1);
  }
}

TEST_F(PeopleRoutes, UsersAndRoles) {
  // While the users table is empty, a request without a cookie gets through to the handlers,
  // administrator check included.
  EXPECT_EQ(as("", verb::get, "/api/users").body, R"({"rows":[]})");
  EXPECT_EQ(as("", verb::post, "/api/users/x/role", R"({"role":"admin"})").body,
            R"({"error":"no_such_user"})");
  const auto ops = add_user("ops1", auth::Role::kAdmin);
  const auto sso = add_user("sso2", auth::Role::kViewer);
  const auto co = cookie_for(ops), cs = cookie_for(sso);
  EXPECT_EQ(as(co, verb::get, "/api/users").body,
            R"({"rows":[{"external":true,"role":"admin","username":"ops1"},)"
            R"({"external":true,"role":"viewer","username":"sso2"}]})");
  EXPECT_EQ(as(cs, verb::get, "/api/users").body, "forbidden: requires admin role");
  // The role name is invalid too, yet the answer is forbidden: the administrator check comes
  // before the name is looked at.
  EXPECT_EQ(as(cs, verb::post, "/api/users/ops1/role", R"({"role":"Admin"})").body,
            "forbidden: requires admin role");
  // The user does not exist either, so the 400 shows that the role name is judged before the
  // lookup.
  for (const char* bad : {"Admin", "owner"}) {
    auto a = as(co, verb::post, "/api/users/ghost/role", std::string(R"({"role":")") + bad + "\"}");
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body, R"({"error":"invalid_role"})");
  }
  // ops1 is the only administrator here, so the count is 1 and the demotion is refused.
  auto last = as(co, verb::post, "/api/users/ops1/role", R"({"role":"member"})");
  EXPECT_EQ(last.status, 409u);
  EXPECT_EQ(last.body,
            R"({"detail":"cannot demote the last remaining admin","error":"last_admin"})");
  // Keeping the sole administrator an administrator is allowed. The name matches whatever its case
  // and comes back as typed.
  EXPECT_EQ(as(co, verb::post, "/api/users/OPS1/role", R"({"role":"admin"})").body,
            R"({"role":"admin","username":"OPS1"})");
  // Promoting sso2 first raises the count to two, which is what lets ops1 step down on the next
  // line.
  EXPECT_EQ(as(co, verb::post, "/api/users/SSO2/role", R"({"role":"admin"})").status, 200u);
  EXPECT_EQ(as(co, verb::post, "/api/users/ops1/role", R"({"role":"viewer"})").status, 200u);
  // Their next request is judged by the new role.
  EXPECT_EQ(as(co, verb::get, "/api/users").status, 403u);
  // ops1 is a viewer by now but still gets 422, since the body is read before the administrator
  // check and the required "role" key is absent.
  EXPECT_EQ(as(co, verb::post, "/api/users/ops1/role", R"({"rol":"admin"})").status, 422u);
}

TEST_F(PeopleRoutes, TeamsMembersAndAssignments) {
  auto post = [&](const std::string& path, const std::string& body) {
    return as("", verb::post, path, body);
  };
  // In the raw string `\t` is a JSON escape, so the server receives real tabs; the name is trimmed
  // to "ops".
  auto t = post("/api/teams", R"({"name":" \tops \t"})");
  ASSERT_EQ(t.status, 200u) << t.body;
  const auto id = js(t).at("id").get<std::int64_t>();
  EXPECT_EQ(js(t), (json{{"id", id}, {"name", "ops"}}));
  // Blanks alone trim to nothing and are refused.
  EXPECT_EQ(post("/api/teams", R"({"name":"  "})").body, R"({"error":"empty_name"})");
  // Team names are unique without regard to case, so "OPS" collides with "ops".
  auto dup = post("/api/teams", R"({"name":"OPS"})");
  EXPECT_EQ(dup.status, 409u);
  EXPECT_EQ(dup.body, R"({"error":"duplicate_name"})");
  EXPECT_EQ(post("/api/teams", R"({"name":"dev"})").status, 200u);
  // Two rows, ops and dev: the refused names stored nothing.
  EXPECT_EQ(js(as("", verb::get, "/api/teams")).at("rows").size(), 2u);
  EXPECT_EQ(js(as("", verb::get, "/api/teams")).at("rows")[0].at("name"), "ops");

  // Once a user exists, the requests have to carry an administrator's cookie.
  const auto uid = add_user("u", auth::Role::kAdmin);
  const auto cu = cookie_for(uid);
  const std::string base = "/api/teams/" + std::to_string(id);
  EXPECT_EQ(
      as(cu, verb::post, base + "/members", R"({"user_id":)" + std::to_string(uid) + "}").body,
      R"({"ok":true})");
  // Adding the same member again succeeds too, and the listing below still shows the id once.
  EXPECT_EQ(
      as(cu, verb::post, base + "/members", R"({"user_id":)" + std::to_string(uid) + "}").body,
      R"({"ok":true})");
  EXPECT_EQ(as(cu, verb::get, base + "/members").body,
            "{\"user_ids\":[" + std::to_string(uid) + "]}");
  EXPECT_EQ(as(cu, verb::post, "/api/teams/999/members", R"({"user_id":1})").body,
            R"({"error":"no_such_team"})");
  // An unknown user has no error code of its own, unlike an unknown team: it surfaces as an
  // internal error naming the operation.
  auto nouser = as(cu, verb::post, base + "/members", R"({"user_id":4242})");
  EXPECT_EQ(nouser.status, 500u);
  EXPECT_EQ(nouser.body, R"({"error":"internal","op":"add_member"})");
  // Listing the members of an unknown team gives an empty list, not an error.
  EXPECT_EQ(as(cu, verb::get, "/api/teams/999/members").body, R"({"user_ids":[]})");

  EXPECT_EQ(as(cu, verb::post, "/api/agent_assignments",
               R"({"agent_id":"bot","team_id":)" + std::to_string(id) + "}")
                .body,
            R"({"ok":true})");
  EXPECT_EQ(
      as(cu, verb::post, "/api/agent_assignments", R"({"agent_id":"bot","team_id":999})").body,
      R"({"error":"no_such_team"})");
  // The refused move to team 999 left the bot's earlier assignment in place.
  EXPECT_EQ(as(cu, verb::get, "/api/agent_assignments").body,
            "{\"rows\":[{\"agent_id\":\"bot\",\"team_id\":" + std::to_string(id) + "}]}");

  // Deleting the team takes its assignments and memberships along, as the next two listings show;
  // a second delete then finds nothing.
  EXPECT_EQ(as(cu, verb::delete_, base).body, "{\"removed\":" + std::to_string(id) + "}");
  EXPECT_EQ(as(cu, verb::get, "/api/agent_assignments").body, R"({"rows":[]})");
  EXPECT_EQ(as(cu, verb::get, base + "/members").body, R"({"user_ids":[]})");
  EXPECT_EQ(as(cu, verb::delete_, base).body, R"({"error":"not_found"})");
  EXPECT_EQ(as(cu, verb::delete_, base + "/members/1").body, R"({"error":"not_found"})");
  EXPECT_EQ(as(cu, verb::delete_, "/api/agent_assignments/bot").body, R"({"error":"not_found"})");
  EXPECT_EQ(as(cu, verb::delete_, "/api/teams/abc").status, 400u);

  // A stored time that does not parse fails the listing as a whole.
  store::testing::exec_ok(*db_.pool, "UPDATE teams SET created_at = 'yesterday'");
  // The dev team is still stored, so there is a row whose time is now unreadable.
  auto broken = as(cu, verb::get, "/api/teams");
  EXPECT_EQ(broken.status, 500u);
  EXPECT_EQ(broken.body, R"({"error":"internal","op":"list_teams"})");

  const auto viewer = add_user("v", auth::Role::kMember);
  const auto cv = cookie_for(viewer);
  // The team listing is still broken at this point, so a forbidden answer also shows that the role
  // is checked before the rows are read.
  for (auto [m, path] :
       std::vector<std::pair<verb, std::string>>{{verb::get, "/api/teams"},
                                                 {verb::get, "/api/agent_assignments"},
                                                 {verb::delete_, "/api/teams/1"}}) {
    EXPECT_EQ(as(cv, m, path).body, "forbidden: requires admin role") << path;
  }
}

}  // namespace
}  // namespace quillbeck::panel::testing
