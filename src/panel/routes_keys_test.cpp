// Virtual-key routes against a real auth.toml, read back by Python's tomllib.
#include <gtest/gtest.h>

#include "panel/routes_test_support.hpp"

namespace quillbeck::panel::testing {
namespace {

using nlohmann::json;

// The first two tests create no accounts and pass an empty cookie; the last one adds accounts and
// acts through their cookies.
class KeyRoutes : public RoutesFixture {};

TEST_F(KeyRoutes, TokenShownOnceAndListedWithoutIt) {
  // No auth.toml exists yet, and that lists as no keys instead of an error.
  EXPECT_EQ(as("", verb::get, "/api/keys").body, R"({"rows":[]})");
  // A hand-written comment and a legacy token, both of which must survive the rewrites that
  // follow.
  write(data("auth.toml"), "# mine\n[bearer]\ntokens = [\"qbk_legacy\"]\n");

  auto a = as("", verb::post, "/api/keys", R"({"id":"k1"})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const std::string token = js(a).at("token");
  // The 4 characters of the prefix plus 48 more.
  EXPECT_EQ(token.size(), 52u);
  EXPECT_EQ(token.substr(0, 4), "qvk_");
  // Compares the whole object, so an extra field in the answer would fail too.
  EXPECT_EQ(js(a), (json{{"id", "k1"}, {"token", token}}));

  auto list = as("", verb::get, "/api/keys");
  // Searches the raw text, so the token would be found in whichever field it turned up.
  EXPECT_EQ(list.body.find(token), std::string::npos);
  auto row = js(list).at("rows");
  ASSERT_EQ(row.size(), 1u);  // the legacy bearer token is not listed
  EXPECT_EQ(row[0].at("status"), "active");
  EXPECT_EQ(row[0].at("budget"), nullptr);
  EXPECT_EQ(row[0].at("scope"), json::object());
  EXPECT_EQ(row[0].at("team_id"), nullptr);
  EXPECT_TRUE(row[0].at("created_at").is_string());

  // The file: owner-only, the comment kept, the record readable by an independent reader.
  EXPECT_EQ(mode(data("auth.toml")), 0600u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(read(data("auth.toml")).rfind("# mine\n", 0), 0u);
  auto doc = tomllib(data("auth.toml"));
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.at("key")[0].at("token"), token);
  EXPECT_EQ(doc.at("bearer").at("tokens")[0], "qbk_legacy");

  // Posting the id again makes a new token; revoking then listing shows "revoked".
  auto again = as("", verb::post, "/api/keys", R"({"id":"k1"})");
  EXPECT_NE(js(again).at("token"), token);
  auto del = as("", verb::delete_, "/api/keys/k1");
  EXPECT_EQ(del.body, R"({"revoked":"k1"})");
  // auto copies the row out of the temporary answer, so it stays valid for the checks below.
  auto revoked = js(as("", verb::get, "/api/keys")).at("rows")[0];
  EXPECT_EQ(revoked.at("status"), "revoked");
  EXPECT_TRUE(revoked.at("revoked_at").is_string());
  // Posting a revoked id again builds a fresh record without a revocation time, so the key is
  // active once more.
  EXPECT_EQ(js(as("", verb::post, "/api/keys", R"({"id":"k1"})")).at("id"), "k1");
  EXPECT_EQ(js(as("", verb::get, "/api/keys")).at("rows")[0].at("status"), "active");

  // No virtual key has this id. With no accounts the team check lets the call through, so it
  // reaches revoke_key and gets 404, where a member would get a team refusal.
  auto missing = as("", verb::delete_, "/api/keys/legacy-0");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"not_found"})");
}

TEST_F(KeyRoutes, BodyAndBudgetErrors) {
  struct Case {
    std::string body;
    std::string detail_prefix;
  };
  // A budget limit of 0 is refused here, although a cap in caps.toml may have one. The row without
  // an id has an empty prefix, which matches any detail, so it pins only the status and the error
  // code.
  const std::vector<Case> cases = {
      {R"({"id":"k","budget":{"period":"1w","limit_cents":500,"action":"block"}})",
       "invalid period: 1w"},
      {R"({"id":"k","budget":{"period":"30d","limit_cents":0,"action":"block"}})",
       "invalid budget limit_cents: 0 (must be > 0)"},
      {R"({"id":"k","budget":{"period":"30d","limit_cents":500,"action":"deny"}})",
       "invalid cap action: deny (want alert|block|require_approval)"},
      {R"({"id":"a b","budget":{"period":"30d","limit_cents":500,"action":"block"}})",
       "key id not usable as a cap id: a b (allowed: a-z A-Z 0-9 _ -)"},
      {R"({"id":"k","expires_at":"tomorrow"})", "expires_at: "},
      {R"({"scope":{}})", ""},
      {R"({"id":"k","team_id":"x"})", "team_id: "},
      {R"({"id":"k","budget":{"period":"30d"}})", "budget"},
  };
  for (const auto& c : cases) {
    auto a = as("", verb::post, "/api/keys", c.body);
    EXPECT_EQ(a.status, 400u) << c.body;
    auto j = js(a);
    EXPECT_EQ(j.at("error"), "invalid_key");
    EXPECT_EQ(j.at("detail").get<std::string>().rfind(c.detail_prefix, 0), 0u)
        << c.body << " -> " << j.at("detail");
  }
  // Every refusal above comes before the write job, so the file was not even created.
  EXPECT_FALSE(std::filesystem::exists(data("auth.toml")));
  // Without a budget an id with a space is fine; a past expiry lists as expired.
  EXPECT_EQ(
      as("", verb::post, "/api/keys", R"({"id":"a b","expires_at":"2000-01-01T00:00:00+02:00"})")
          .status,
      200u);
  auto row = js(as("", verb::get, "/api/keys")).at("rows")[0];
  EXPECT_EQ(row.at("status"), "expired");
  // Midnight at +02:00 is 22:00 UTC on the day before.
  EXPECT_EQ(row.at("expires_at"), "1999-12-31T22:00:00Z");
  // An expiry far in the future is kept as given and the key stays active.
  EXPECT_EQ(
      as("", verb::post, "/api/keys", R"({"id":"far","expires_at":"2999-01-01T00:00:00Z"})").status,
      200u);
  // Index 1, because rows follow the order of the file and the new key was added after "a b".
  row = js(as("", verb::get, "/api/keys")).at("rows")[1];
  EXPECT_EQ(row.at("id"), "far");
  EXPECT_EQ(row.at("status"), "active");
  EXPECT_EQ(row.at("expires_at"), "2999-01-01T00:00:00Z");
}

TEST_F(KeyRoutes, RolesAndTeams) {
  const auto admin = add_user("root", auth::Role::kAdmin);
  const auto member = add_user("mem", auth::Role::kMember);
  const auto viewer = add_user("view", auth::Role::kViewer);
  auto t1 = io_.run(teams_.create_team("one"));
  auto t2 = io_.run(teams_.create_team("two"));
  ASSERT_TRUE(t1 && t2);
  // The member and the viewer share team one, so they differ only by role. Team two has no
  // members, so its keys are out of reach for both.
  ASSERT_TRUE(io_.run(teams_.add_member(t1->id, member)));
  ASSERT_TRUE(io_.run(teams_.add_member(t1->id, viewer)));
  const auto ca = cookie_for(admin), cm = cookie_for(member), cv = cookie_for(viewer);
  const std::string t1s = std::to_string(t1->id), t2s = std::to_string(t2->id);

  const std::string not_member = "forbidden: not a member of the resource's team";
  const std::string need_member = "forbidden: requires member or admin role";
  // A key without a team is not open to members: leaving team_id out is refused just like naming a
  // foreign team.
  EXPECT_EQ(as(cm, verb::post, "/api/keys", R"({"id":"m0"})").body, not_member);
  EXPECT_EQ(as(cm, verb::post, "/api/keys", R"({"id":"m1","team_id":)" + t2s + "}").body,
            not_member);
  // This post and the two after it are the only ones that succeed, and they fix the order m1, a2,
  // none expected below.
  EXPECT_EQ(as(cm, verb::post, "/api/keys", R"({"id":"m1","team_id":)" + t1s + "}").status, 200u);
  EXPECT_EQ(as(ca, verb::post, "/api/keys", R"({"id":"a2","team_id":)" + t2s + "}").status, 200u);
  EXPECT_EQ(as(ca, verb::post, "/api/keys", R"({"id":"none"})").status, 200u);
  // Replacing another team's key with one's own team id is refused.
  EXPECT_EQ(as(cm, verb::post, "/api/keys", R"({"id":"a2","team_id":)" + t1s + "}").body,
            not_member);
  EXPECT_EQ(as(cv, verb::post, "/api/keys", R"({"id":"v","team_id":)" + t1s + "}").body,
            need_member);
  // m1 belongs to the viewer's own team, so the refusal is about the role, which is checked before
  // the team.
  EXPECT_EQ(as(cv, verb::delete_, "/api/keys/m1").body, need_member);
  EXPECT_EQ(as(cm, verb::delete_, "/api/keys/a2").body, not_member);
  // The unknown id gets the same answer as the foreign key above, because team_of returns no team
  // for it.
  EXPECT_EQ(as(cm, verb::delete_, "/api/keys/nope").body, not_member);

  auto ids = [&](const std::string& cookie) {
    std::vector<std::string> out;
    // Named so that the rows outlive the loop; the references in it point into this value.
    const json rows = js(as(cookie, verb::get, "/api/keys")).at("rows");
    for (const auto& r : rows) out.push_back(r.at("id"));
    return out;
  };
  // The administrator also sees the key without a team. The refused posts left no rows, and a2
  // still belongs to team two, since the member does not see it.
  EXPECT_EQ(ids(ca), (std::vector<std::string>{"m1", "a2", "none"}));
  EXPECT_EQ(ids(cm), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(ids(cv), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(as(cm, verb::delete_, "/api/keys/m1").body, R"({"revoked":"m1"})");
}

}  // namespace
}  // namespace quillbeck::panel::testing
