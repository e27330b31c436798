// The router's guard table, driven in-process with chosen peer addresses: each layer's refusal
// with its status and empty body, the order of the layers, 405 with Allow, HEAD, the entry page
// and the role checks.
#include <gtest/gtest.h>

#include "panel/assets.hpp"
#include "panel/authz.hpp"
#include "panel/test_support.hpp"

namespace quillbeck::panel {
namespace {

using testing::verb;

// Shared setup for the router tests: a test changes the configuration through trust() where it
// needs to, then sends requests with call() and a chosen peer address.
class RouterTest : public testing::PanelFixture {
 protected:
  void trust(std::vector<std::string> nets, std::string bind = "127.0.0.1") {
    edit_config([&](config::Config& c) {
      c.listeners.panel.trusted_proxies = std::move(nets);
      c.listeners.panel.bind = std::move(bind);
    });
  }
};

TEST_F(RouterTest, GuardTable) {
  struct Row {
    const char* name;
    verb method;
    std::string path;
    testing::Headers headers;
    std::string peer;
    unsigned status;
  };
  trust({"10.0.0.0/8"});  // open state: auto, loopback bind, no users
  // One token is fetched up front and shared by the rows and by the 405 check after the loop, so
  // it has to stay valid over many requests.
  const std::string token = csrf();
  const std::vector<Row> rows = {
      {"untrusted peer, entry page", verb::get, "/", {}, "192.168.1.5", 403},
      {"untrusted peer, health", verb::get, "/api/health", {}, "192.168.1.5", 403},
      {"untrusted peer, forwarded header ignored",
       verb::get,
       "/api/health",
       {{"x-forwarded-for", "127.0.0.1"}},
       "192.168.1.5",
       403},
      {"remote client through proxy, open state",
       verb::get,
       "/api/health",
       {{"x-forwarded-for", "203.0.113.7"}},
       "10.0.0.2",
       403},
      {"proxy itself when nothing parses, open state",
       verb::get,
       "/api/health",
       {{"x-forwarded-for", "garbage"}},
       "10.0.0.2",
       403},
      {"loopback, open state", verb::get, "/api/health", {}, "127.0.0.1", 200},
      {"loopback through trusted proxy",
       verb::get,
       "/api/health",
       {{"x-forwarded-for", "127.0.0.1"}},
       "10.0.0.2",
       403},  // the proxy stands in: not loopback
      {"DELETE without token", verb::delete_, "/api/health", {}, "127.0.0.1", 403},
      {"DELETE with token: 405",
       verb::delete_,
       "/api/health",
       {{"x-csrf-token", token}},
       "127.0.0.1",
       405},
      {"PATCH without token", verb::patch, "/nowhere", {}, "127.0.0.1", 403},
      {"POST with a forged token",
       verb::post,
       "/api/auth/login",
       {{"x-csrf-token", token + "x"}},
       "127.0.0.1",
       403},
      {"OPTIONS needs no token", verb::options, "/", {}, "127.0.0.1", 200},
      {"no users, loopback, non-exempt", verb::get, "/api/caps", {}, "127.0.0.1", 200},
  };
  for (const auto& r : rows) {
    auto a = call(r.method, r.path, r.headers, "", r.peer);
    // EXPECT lets the remaining rows run after a mismatch, and the row name tells which request
    // failed.
    EXPECT_EQ(a.status, r.status) << r.name;
    // Refusals by the guards carry neither text nor a content type, so a client cannot tell from
    // the body which layer turned it away.
    if (r.status == 403) {
      EXPECT_EQ(a.body, "") << r.name;
      EXPECT_EQ(a.header("content-type"), "") << r.name;
    }
  }
  // The route is registered for GET, and the router answers HEAD from the same registration, so
  // Allow must name both methods.
  auto a = call(verb::delete_, "/api/health", {{"x-csrf-token", token}});
  EXPECT_EQ(a.header("allow"), "GET,HEAD");
  EXPECT_EQ(a.body, "");
}

// A panel on a loopback bind answers only its loopback names (a page using DNS rebinding reaches
// it under its own), and changes nothing for a page of another origin.
TEST_F(RouterTest, NamesGuardOnALoopbackBind) {
  // Builds a second router over the same state, now with the host rule for a loopback bind. The
  // difference shows in the row with no host header: /api/health gives 403 here, while the same
  // kind of request passes in GuardTable.
  router_ = server::build_router(*state_, http::host_rule_for_bind("127.0.0.1"));
  const std::string own = "127.0.0.1:4747";
  // The host header is needed even to fetch the token, because this router refuses a request
  // without one. The status is asserted before parsing, since a refusal has an empty body and
  // parsing that would throw.
  auto token_answer = call(verb::get, "/api/auth/check", {{"host", own}});
  ASSERT_EQ(token_answer.status, 200u);
  const std::string token =
      nlohmann::json::parse(token_answer.body).at("csrf_token").get<std::string>();
  struct Row {
    const char* name;
    verb method;
    std::string path;
    testing::Headers headers;
    unsigned status;
  };
  const std::vector<Row> rows = {
      {"own host", verb::get, "/api/health", {{"host", own}}, 200},
      {"localhost", verb::get, "/api/health", {{"host", "localhost:4747"}}, 200},
      {"IPv6 loopback", verb::get, "/api/health", {{"host", "[::1]:4747"}}, 200},
      {"rebound name", verb::get, "/api/auth/check", {{"host", "evil.example:4747"}}, 403},
      {"rebound name, settings", verb::get, "/api/settings", {{"host", "evil.example"}}, 403},
      {"no host", verb::get, "/api/health", {}, 403},
      {"state change, no origin",
       verb::delete_,
       "/api/health",
       {{"host", own}, {"x-csrf-token", token}},
       405},
      {"state change, own origin",
       verb::delete_,
       "/api/health",
       {{"host", own}, {"origin", "http://127.0.0.1:4747"}, {"x-csrf-token", token}},
       405},
      {"state change, own origin under another loopback name",
       verb::delete_,
       "/api/health",
       {{"host", own}, {"origin", "http://localhost:4747"}, {"x-csrf-token", token}},
       405},
      {"state change, foreign origin",
       verb::delete_,
       "/api/health",
       {{"host", own}, {"origin", "http://evil.example"}, {"x-csrf-token", token}},
       403},
      {"state change, another local port",
       verb::post,
       "/api/auth/setup",
       {{"host", own}, {"origin", "http://localhost:3000"}, {"x-csrf-token", token}},
       403},
      {"state change, null origin",
       verb::post,
       "/api/auth/login",
       {{"host", own}, {"origin", "null"}, {"x-csrf-token", token}},
       403},
      {"reading with a foreign origin",
       verb::get,
       "/api/health",
       {{"host", own}, {"origin", "http://evil.example"}},
       200},
  };
  for (const auto& r : rows) {
    auto a = call(r.method, r.path, r.headers);
    EXPECT_EQ(a.status, r.status) << r.name;
    if (r.status == 403) EXPECT_EQ(a.body, "") << r.name;
  }
}

TEST_F(RouterTest, SetupStateLetsRemoteClientsReachOnlyExemptPaths) {
  trust({"10.0.0.0/8"}, "0.0.0.0");  // setup state
  const testing::Headers fwd = {{"x-forwarded-for", "203.0.113.7"}};
  EXPECT_EQ(call(verb::get, "/api/health", fwd, "", "10.0.0.2").status, 200u);
  EXPECT_EQ(call(verb::get, "/", fwd, "", "10.0.0.2").status, 200u);
  EXPECT_EQ(call(verb::get, "/api/auth/check", fwd, "", "10.0.0.2").status, 200u);
  auto events = call(verb::get, "/api/events", fwd, "", "10.0.0.2");
  EXPECT_EQ(events.status, 401u);
  EXPECT_EQ(events.body, "");
  EXPECT_EQ(call(verb::get, "/api/caps", fwd, "", "10.0.0.2").status, 401u);
}

TEST_F(RouterTest, SessionGuardOnceUsersExist) {
  const auto admin = add_user("root", auth::Role::kAdmin);
  const std::string cookie = cookie_for(admin);
  struct Row {
    std::string path;
    testing::Headers headers;
    unsigned status;
  };
  // The /api/anything rows vary just the cookie. When two session cookies are sent, the first one
  // decides, so a bad value before the good one gives 401. A control character anywhere in the
  // header spoils the good cookie too, while extra spaces around it do no harm. "/api" is exempt
  // because it does not lie under "/api/".
  const std::vector<Row> rows = {
      {"/api/anything", {}, 401},
      {"/api/anything", {{"cookie", cookie}}, 200},
      {"/api/anything", {{"cookie", cookie + "0"}}, 401},
      {"/api/anything", {{"cookie", "quillbeck_session=garbage"}}, 401},
      {"/api/anything", {{"cookie", "a=b; quillbeck_session=x.y; " + cookie}}, 401},
      {"/api/anything", {{"cookie", "a=\x01; " + cookie}}, 401},
      {"/api/anything", {{"cookie", "theme=dark;  " + cookie + " ; x=y"}}, 200},
      {"/api/health", {}, 200},
      {"/api/auth/check", {}, 200},
      {"/api", {}, 200},
      {"/", {}, 200},
      {"/api/caps/", {}, 401},
      {"/API/health", {}, 200},  // not under "/api/": exempt, entry page
  };
  for (const auto& r : rows) {
    auto a = call(verb::get, r.path, r.headers);
    EXPECT_EQ(a.status, r.status) << r.path << " "
                                  << (r.headers.empty() ? "" : r.headers[0].second);
    if (r.status == 401) EXPECT_EQ(a.body, "");
  }
  // An expired or deleted session, or a deleted user.
  store::testing::exec_ok(*db_.pool, "UPDATE sessions SET expires_at = '2000-01-01T00:00:00Z'");
  // The cookie is the one that gave 200 above, and only the stored row has changed. The expiry is
  // therefore looked up in the database on a request, not taken from the cookie.
  EXPECT_EQ(call(verb::get, "/api/anything", {{"cookie", cookie}}).status, 401u);
}

TEST_F(RouterTest, CountingUsersFailsOnNonExemptPathsOnly) {
  // Renaming the table makes the user count fail. The guard must then answer 500 and not take the
  // failure for "no users", which would open the panel. /api/health still gives 200 because exempt
  // paths do not depend on the count.
  store::testing::exec_ok(*db_.pool, "ALTER TABLE users RENAME TO users_gone");
  auto a = call(verb::get, "/api/anything");
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(call(verb::get, "/api/health").status, 200u);
}

TEST_F(RouterTest, EntryPageAndHealth) {
  auto idx = Assets::get("index.html");
  ASSERT_TRUE(idx);
  // The exact size pins the embedded page, so an edit to index.html needs a new number here.
  EXPECT_EQ(idx->bytes.size(), 468u);
  EXPECT_NE(idx->bytes.find("<title>Quillbeck — agent spend dashboard</title>"), std::string::npos);
  EXPECT_NE(idx->bytes.find("<div id=\"root\"></div>"), std::string::npos);
  // Paths without a route of their own get the entry page, so that the page can handle addresses
  // such as /teams/7 itself. Extra leading slashes and a query string make no difference, and the
  // type stays text/html even for a path ending in .js.
  for (const char* path : {"/", "/index.html", "///index.html", "/assets/index.js",
                           "/teams/7?tab=x", "/index.html?v=2"}) {
    auto a = call(verb::get, path);
    EXPECT_EQ(a.status, 200u) << path;
    EXPECT_EQ(a.header("content-type"), "text/html") << path;
    EXPECT_EQ(a.body, idx->bytes) << path;
  }
  // Asset names are matched with their case, so only the exact spelling is found.
  EXPECT_FALSE(Assets::get("INDEX.html"));
  EXPECT_TRUE(Assets::get("index.html"));
  // Both an unknown extension and a name without one fall back to the generic binary type.
  EXPECT_EQ(content_type_for("a/b.unknown"), "application/octet-stream");
  EXPECT_EQ(content_type_for("noext"), "application/octet-stream");

  auto health = call(verb::get, "/api/health");
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(health.header("content-type"), "text/plain; charset=utf-8");
}

TEST(AuthzTest, RoleTexts) {
  using auth::Role;
  ResolvedSessionUser admin{1, Role::kAdmin, {}};
  ResolvedSessionUser member{2, Role::kMember, {2, 5}};
  ResolvedSessionUser lonely{3, Role::kMember, {}};
  ResolvedSessionUser viewer{4, Role::kViewer, {2}};
  // A Check is true when access is allowed, and otherwise holds a finished response whose body is
  // the refusal text. Handlers can return that response as it stands.
  auto text = [](const authz::Check& c) {
    return c ? std::string("ok") : std::string(c.error().body());
  };
  // A null user passes the checks and gets an unrestricted scope, which is what the panel needs
  // while no accounts exist. Handlers therefore rely on the session guard to have turned away
  // anonymous requests once there are users.
  EXPECT_EQ(text(authz::require_admin(nullptr)), "ok");
  EXPECT_EQ(text(authz::require_admin(&admin)), "ok");
  EXPECT_EQ(text(authz::require_admin(&member)), "forbidden: requires admin role");
  EXPECT_EQ(text(authz::require_member_or_admin(&member)), "ok");
  EXPECT_EQ(text(authz::require_member_or_admin(&viewer)),
            "forbidden: requires member or admin role");
  // The member belongs to teams 2 and 5, so 5 passes and 3 does not. A resource without a team is
  // open to the admin but not to a member.
  EXPECT_EQ(text(authz::require_team_manage(nullptr, std::nullopt)), "ok");
  EXPECT_EQ(text(authz::require_team_manage(&admin, std::nullopt)), "ok");
  EXPECT_EQ(text(authz::require_team_manage(&member, 5)), "ok");
  EXPECT_EQ(text(authz::require_team_manage(&member, 3)),
            "forbidden: not a member of the resource's team");
  EXPECT_EQ(text(authz::require_team_manage(&member, std::nullopt)),
            "forbidden: not a member of the resource's team");
  // The viewer does belong to team 2, yet the answer names the role: the role is checked before
  // the membership.
  EXPECT_EQ(text(authz::require_team_manage(&viewer, 2)),
            "forbidden: requires member or admin role");
  auto refused = authz::require_admin(&viewer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), http::bhttp::status::forbidden);
  EXPECT_EQ(refused.error().message[http::bhttp::field::content_type], "text/plain; charset=utf-8");

  EXPECT_TRUE(authz::spend_scope(nullptr).is_unrestricted());
  EXPECT_TRUE(authz::spend_scope(&admin).is_unrestricted());
  EXPECT_EQ(authz::spend_scope(&member).team_ids, (std::vector<std::int64_t>{2, 5}));
  // A member without teams must get an empty list, not an absent one. An absent list means
  // unrestricted, so mixing the two up would show this user all spending.
  auto none = authz::spend_scope(&lonely);
  ASSERT_FALSE(none.is_unrestricted());
  EXPECT_TRUE(none.team_ids->empty());
}

}  // namespace
}  // namespace quillbeck::panel
