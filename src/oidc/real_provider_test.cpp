// The whole sign-in against oidc-provider, a certified OpenID Connect provider, started on
// loopback: the start route's redirect is followed the way a browser follows it (curl with a
// cookie jar, one redirect at a time) through the provider's login and consent steps until the
// provider sends the browser back to the callback, whose query is then handed to the callback.
#include <gtest/gtest.h>

#include <regex>

#include "oidc/handlers.hpp"
#include "oidc/test_support.hpp"

namespace quillbeck::oidc {
namespace real_provider_test {

using testing::query_of;

constexpr const char* kClientId = "quillbeck-panel";
constexpr const char* kSecret = "op:secret+with/special=chars-0123456789";

class RealProviderTest : public testing::OidcFixture {
 protected:
  // Follows redirects from `url` until one leads to the callback; its URL, or "" when the
  // provider stopped elsewhere.
  std::string browse(std::string url) {
    const std::string jar = (dir_.path() / "cookies").string();
    for (int hop = 0; hop < 12; ++hop) {
      if (url.rfind(testing::kRedirectUrl, 0) == 0) return url;
      auto r = http::testing::run_command("curl -s -b " + jar + " -c " + jar +
                                          " -o /dev/null -w '%{redirect_url}' '" + url + "'");
      if (r.status != 0 || r.out.empty()) {
        ADD_FAILURE() << "stopped at " << url << " status " << r.status;
        return "";
      }
      url = r.out;
    }
    return "";
  }
  http::testing::TempDir dir_;
};

TEST_F(RealProviderTest, SignsInEndToEnd) {
  testing::NodePeer op(
      "real_provider.mjs",
      {kClientId, kSecret, testing::kRedirectUrl,
       R"({"sub":"u-42","email":"Dana@Example.com","email_verified":true,"groups":["eng","ops-admins"]})"});
  ASSERT_NE(op.port(), 0) << "oidc-provider did not start";
  configure(op.base(), kClientId, kSecret, {{"ops-admins", "admin"}, {"eng", "member"}},
            {{"eng", "Engineering"}, {"ops-admins", "Operations"}, {"nobody", "Nobody"}});
  exec_teams({"Engineering", "Operations", "Nobody"});

  OidcAnswer start = login();
  ASSERT_EQ(start.status, 302u) << start.body;
  const std::string back = browse(*start.header("Location"));
  ASSERT_FALSE(back.empty()) << "the provider did not send the browser back";
  auto q = query_of(back);
  ASSERT_TRUE(q.count("code")) << back;

  OidcAnswer done = callback(CallbackQuery{q["code"], q["state"], std::nullopt});
  ASSERT_EQ(done.status, 302u) << done.body;
  EXPECT_EQ(done.header("Location"), "/");
  EXPECT_TRUE(
      std::regex_match(*done.header("Set-Cookie"),
                       std::regex("quillbeck_session=[0-9a-f]{64}\\.[0-9a-f]{64}; HttpOnly; "
                                  "SameSite=Lax; Path=/; Max-Age=86400")));

  auto user = io_.run(users_.find_by_username("dana@example.com"));
  ASSERT_TRUE(user && *user);
  EXPECT_EQ((*user)->username, "Dana@Example.com");
  EXPECT_TRUE((*user)->external);
  EXPECT_EQ((*user)->role, auth::Role::kAdmin);
  EXPECT_EQ(store::testing::query_text(*db_.pool,
                                       "SELECT GROUP_CONCAT(name, ',') FROM (SELECT t.name FROM "
                                       "team_members m JOIN teams t ON t.id = m.team_id ORDER BY "
                                       "t.name)"),
            "Engineering,Operations");
  EXPECT_EQ(sessions_count(), 1);

  // The state is spent: a replay of the provider's answer is refused before the provider.
  OidcAnswer again = callback(CallbackQuery{q["code"], q["state"], std::nullopt});
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.body, "unknown or expired state");
}

}  // namespace real_provider_test
}  // namespace quillbeck::oidc
