// OpenID Connect sign-in through the panel's own routes against oidc-provider, a certified
// provider, on loopback: curl with a cookie jar follows every redirect the way a browser does,
// from GET /api/auth/oidc/login through the provider back to the panel's callback, and the
// session cookie it receives opens the API.
#include <gtest/gtest.h>

#include <fstream>

#include "oidc/test_support.hpp"
#include "panel/test_support.hpp"

namespace quillbeck::panel {
namespace {

using http::testing::run_command;

constexpr const char* kClientId = "quillbeck-panel";
constexpr const char* kSecret = "panel-e2e-secret-0123456789";

class OidcE2eTest : public testing::PanelFixture {};

TEST_F(OidcE2eTest, SignsInThroughThePanelRoutes) {
  const unsigned short port = serve();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string redirect = base + "/api/auth/oidc/callback";
  oidc::testing::NodePeer op(
      "real_provider.mjs",
      {kClientId, kSecret, redirect,
       R"({"sub":"u-7","email":"ops@example.com","email_verified":true,"groups":["ops"]})"});
  ASSERT_NE(op.port(), 0) << "oidc-provider did not start";
  ASSERT_TRUE(io_.run(teams_.create_team("Operations")));
  // An account already exists: the callback is reachable without a session all the same.
  add_user("someone", auth::Role::kViewer);
  edit_config([&](config::Config& c) {
    c.auth.oidc.enabled = true;
    c.auth.oidc.issuer_url = op.base();
    c.auth.oidc.client_id = kClientId;
    c.auth.oidc.client_secret = kSecret;
    c.auth.oidc.redirect_url = redirect;
    c.auth.oidc.group_role_map = {{"ops", "admin"}};
    c.auth.oidc.group_team_map = {{"ops", "Operations"}};
  });

  const std::string jar = (dir_.path() / "jar").string();
  const std::string head = (dir_.path() / "head").string();
  std::string url = base + "/api/auth/oidc/login";
  std::string last_headers;
  for (int hop = 0; hop < 12 && !url.empty(); ++hop) {
    auto r = run_command("curl -s -b " + jar + " -c " + jar + " -D " + head +
                         " -o /dev/null -w '%{redirect_url}' '" + url + "'");
    ASSERT_EQ(r.status, 0) << url;
    std::ifstream h(head);
    last_headers.assign(std::istreambuf_iterator<char>(h), {});
    if (url.rfind(redirect, 0) == 0) break;  // the panel's callback answered
    url = r.out;
  }
  ASSERT_EQ(url.rfind(redirect, 0), 0u) << "the provider did not send the browser back";
  EXPECT_NE(last_headers.find("HTTP/1.1 302"), std::string::npos) << last_headers;
  EXPECT_NE(last_headers.find("SameSite=Lax; Path=/; Max-Age=86400"), std::string::npos)
      << last_headers;

  auto check = run_command("curl -s -b " + jar + " '" + base + "/api/auth/check'");
  EXPECT_EQ(nlohmann::json::parse(check.out)["role"], "admin") << check.out;
  auto api = run_command("curl -s -o /dev/null -w '%{http_code}' -b " + jar + " '" + base +
                         "/api/anything'");
  EXPECT_EQ(api.out, "200");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'ops@example.com' AND external = 1"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_members"), 1);
}

TEST_F(OidcE2eTest, DisabledSignInAndBadCallbackQueries) {
  auto start = call(testing::verb::get, "/api/auth/oidc/login");
  EXPECT_EQ(start.status, 404u);
  EXPECT_EQ(start.body, "sso disabled");
  auto twice = call(testing::verb::get, "/api/auth/oidc/callback?state=a&state=b");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body.rfind("Failed to deserialize query string", 0), 0u) << twice.body;
}

}  // namespace
}  // namespace quillbeck::panel
