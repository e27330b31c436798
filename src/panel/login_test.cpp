// Password sign-in, first-run setup and the session cookie, driven through the router
// in-process: the sign-in state table, setup with and without the bootstrap token, serialised
// setups, login limiting, cookie attributes and the refusals of malformed bodies.
#include "panel/login.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>

#include "panel/test_support.hpp"

namespace quillbeck::panel {
namespace {

using testing::verb;

// The value is two runs of 64 lowercase hex digits joined by a dot. The tests use regex_match,
// which must cover the whole header, so a cookie that ends in "; Secure" fails this pattern and
// passes only the next one.
const std::regex kSessionCookie(
    "quillbeck_session=[0-9a-f]{64}\\.[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=/; "
    "Max-Age=86400");
const std::regex kSecureSessionCookie(
    "quillbeck_session=[0-9a-f]{64}\\.[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=/; "
    "Max-Age=86400; Secure");

// dump() throws on a string that is not valid UTF-8, so bodies with broken bytes have to be
// written by hand, as in the malformed-body table.
std::string creds(const std::string& user, const std::string& pw) {
  return nlohmann::json{{"username", user}, {"password", pw}}.dump();
}

class LoginTest : public testing::PanelFixture {
 protected:
  // A panel reached through a trusted proxy at 10.0.0.2, bound to a non-loopback address.
  void behind_proxy(std::optional<std::string> bootstrap) {
    edit_config([](config::Config& c) {
      c.listeners.panel.trusted_proxies = {"10.0.0.0/8"};
      c.listeners.panel.bind = "0.0.0.0";
    });
    // Written to disk as well as handed to rebuild, so that a test can see setup delete the file.
    // The temporary stream closes at the end of this statement, before rebuild runs.
    if (bootstrap) std::ofstream(dir_.path() / "bootstrap.token") << *bootstrap;
    rebuild(std::move(bootstrap));
  }
  testing::Answer remote_post(const std::string& path, const std::string& body,
                              testing::Headers extra = {},
                              const std::string& client = "203.0.113.7") {
    extra.emplace_back("x-forwarded-for", client);
    return post_json(path, body, std::move(extra), "10.0.0.2");
  }
};

TEST_F(LoginTest, SignInStateTable) {
  struct Row {
    config::AuthMode mode;
    bool users;
    std::string bind;
    auth::AuthState state;
  };
  using config::AuthMode;
  using S = auth::AuthState;
  const std::vector<Row> rows = {
      {AuthMode::kAuto, false, "127.0.0.1", S::kOpen},
      {AuthMode::kAuto, false, "::1", S::kOpen},
      {AuthMode::kAuto, false, "localhost", S::kSetup},
      {AuthMode::kAuto, false, "0.0.0.0", S::kSetup},
      {AuthMode::kAuto, false, "::ffff:127.0.0.1", S::kSetup},
      {AuthMode::kOpen, false, "127.0.0.1", S::kOpen},
      {AuthMode::kOpen, false, "0.0.0.0", S::kOpen},
      {AuthMode::kLogin, false, "127.0.0.1", S::kSetup},
      {AuthMode::kLogin, false, "0.0.0.0", S::kSetup},
      {AuthMode::kAuto, true, "127.0.0.1", S::kLogin},
      {AuthMode::kOpen, true, "0.0.0.0", S::kLogin},
      {AuthMode::kLogin, true, "127.0.0.1", S::kLogin},
  };
  for (const auto& r : rows) {
    // The user is added once and stays for the rest of the loop, so rows with users=false must
    // come before the first row with users=true.
    if (r.users && count("SELECT COUNT(*) FROM users") == 0)
      add_user("someone", auth::Role::kViewer);
    // The panel is not rebuilt between rows: the state has to come from the configuration current
    // at each request.
    edit_config([&](config::Config& c) {
      c.listeners.panel.auth_mode = r.mode;
      c.listeners.panel.bind = r.bind;
    });
    auto body = nlohmann::json::parse(call(verb::get, "/api/auth/check").body);
    EXPECT_EQ(body["mode"], auth::as_str(r.state))
        << config::to_string(r.mode) << " users=" << r.users << " bind=" << r.bind;
  }
}

TEST_F(LoginTest, AuthCheckAnswer) {
  auto a = call(verb::get, "/api/auth/check");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.header("content-type"), "application/json");
  // The pattern can fix the order of the keys because nlohmann::json keeps object keys sorted.
  EXPECT_TRUE(std::regex_match(
      a.body, std::regex(R"(\{"csrf_token":"[A-Za-z0-9_-]{43}","mode":"open","role":null,)"
                         R"("sso_enabled":false,"user":null\})")))
      << a.body;
  // The first account also moves the panel from open to login. The role comes from the session
  // cookie, while "user" stays null even for a signed-in caller.
  const auto member = add_user("mem", auth::Role::kMember);
  auto b = call(verb::get, "/api/auth/check", {{"cookie", cookie_for(member)}});
  auto j = nlohmann::json::parse(b.body);
  EXPECT_EQ(j["role"], "member");
  EXPECT_TRUE(j["user"].is_null());
  EXPECT_EQ(j["mode"], "login");
  EXPECT_NE(j["csrf_token"], nlohmann::json::parse(a.body)["csrf_token"]);
}

TEST_F(LoginTest, SetupFromLoopbackThenLoginAndLogout) {
  // A token file exists but the request sends no token: a loopback caller needs none, and setup
  // must delete the file all the same.
  std::ofstream(dir_.path() / "bootstrap.token") << "unused";
  auto a = post_json("/api/auth/setup", creds("", "twelve-chars"));  // an empty name is allowed
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body, R"({"ok":true})");
  EXPECT_TRUE(std::regex_match(a.header("set-cookie"), kSessionCookie)) << a.header("set-cookie");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "bootstrap.token"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE role = 'admin'"), 1);

  auto again = post_json("/api/auth/setup", creds("x", "twelve-chars"));
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, "already initialized");

  // The cookie opens the API; logout deletes the session and clears the cookie.
  const std::string cookie = a.header("set-cookie").substr(0, a.header("set-cookie").find(';'));
  EXPECT_EQ(call(verb::get, "/api/anything", {{"cookie", cookie}}).status, 200u);
  auto out = post_json("/api/auth/logout", "", {{"cookie", cookie}});
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.header("set-cookie"),
            "quillbeck_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  // The session row is gone, so the 401 that follows comes from the missing session; the cookie
  // itself is unchanged and was accepted before.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(call(verb::get, "/api/anything", {{"cookie", cookie}}).status, 401u);
  // Logging out without a cookie is not an error, so a client may repeat it.
  auto bare = post_json("/api/auth/logout", "");
  EXPECT_EQ(bare.status, 200u);
  EXPECT_EQ(bare.body, R"({"ok":true})");
}

TEST_F(LoginTest, PasswordLengthCountsCharacters) {
  // Six two-byte characters make 12 bytes. A byte count would meet the minimum of 12, so the 400
  // shows that characters are counted. With the minimum at 6 the same password passes, which also
  // shows that the refused attempt created no user.
  auto short_one =
      post_json("/api/auth/setup", creds("a", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"));
  EXPECT_EQ(short_one.status, 400u);
  EXPECT_EQ(short_one.body, "password must be >= 12 chars");
  edit_config([](config::Config& c) { c.auth.min_password_len = 6; });
  EXPECT_EQ(
      post_json("/api/auth/setup", creds("a", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"))
          .status,
      200u);
}

TEST_F(LoginTest, RemoteSetupNeedsTheBootstrapToken) {
  behind_proxy("qbb_the-token");
  EXPECT_EQ(remote_post("/api/auth/setup", creds("a", "twelve-chars")).body,
            "invalid or missing bootstrap token");
  // Differs from the held token only in the case of the last letter, so the comparison must be
  // exact.
  auto wrong = remote_post("/api/auth/setup", creds("a", "twelve-chars"),
                           {{"x-bootstrap-token", "qbb_the-tokeN"}});
  EXPECT_EQ(wrong.status, 403u);
  // The trusted proxy's x-forwarded-proto is what makes the cookie Secure, although the panel
  // itself is reached without TLS.
  auto ok = remote_post("/api/auth/setup", creds("a", "twelve-chars"),
                        {{"x-bootstrap-token", "qbb_the-token"}, {"x-forwarded-proto", "https"}});
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_TRUE(std::regex_match(ok.header("set-cookie"), kSecureSessionCookie));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "bootstrap.token"));
  // The token is spent.
  auto replay = remote_post("/api/auth/setup", creds("b", "twelve-chars"),
                            {{"x-bootstrap-token", "qbb_the-token"}});
  // 403 and not 409: a remote caller is refused for its token before it can learn that an account
  // exists.
  EXPECT_EQ(replay.status, 403u);
}

TEST_F(LoginTest, RemoteSetupWithoutAHeldTokenIsRefused) {
  behind_proxy(std::nullopt);
  // kLogin without users gives the setup state, so the access guard lets this remote client
  // through and the 403 comes from setup itself. With kAuto on this bind the state would be open
  // and the guard would refuse first. The loopback bind must not excuse a remote client from the
  // token.
  edit_config([](config::Config& c) {
    c.listeners.panel.bind = "127.0.0.1";
    c.listeners.panel.auth_mode = config::AuthMode::kLogin;
  });
  // An empty header must not count as equal to a token that is not held.
  auto a = remote_post("/api/auth/setup", creds("a", "twelve-chars"), {{"x-bootstrap-token", ""}});
  EXPECT_EQ(a.status, 403u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
}

TEST_F(LoginTest, OverlappingSetupsCreateOneAdministrator) {
  // Fetched once before the threads start, so that they overlap on setup alone.
  const std::string token = csrf();
  auto one = [&] {
    return call(verb::post, "/api/auth/setup",
                {{"x-csrf-token", token}, {"content-type", "application/json"}},
                creds("admin", "twelve-chars"));
  };
  auto f1 = std::async(std::launch::async, one);
  auto f2 = std::async(std::launch::async, one);
  auto f3 = std::async(std::launch::async, one);
  // Any of the three may win, so the statuses are compared as a multiset. Two 200s would mean that
  // the user check and the insert can interleave.
  std::multiset<unsigned> statuses{f1.get().status, f2.get().status, f3.get().status};
  EXPECT_EQ(statuses, (std::multiset<unsigned>{200, 409, 409}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(LoginTest, LoginLimitsGuessesPerClientAddress) {
  ASSERT_TRUE(io_.run(users_.create("dana", "correct-horse", auth::Role::kMember)));
  auto ext = add_user("sso-user", auth::Role::kAdmin);
  (void)ext;
  behind_proxy(std::nullopt);
  // The limiter counts the forwarded client, not the proxy.
  for (int i = 0; i < 4; ++i) {
    auto a = remote_post("/api/auth/login", creds("dana", "wrong"));
    EXPECT_EQ(a.status, 401u);
    EXPECT_EQ(a.body, "invalid credentials");
  }
  // An external account never signs in with a password, and the attempt counts.
  EXPECT_EQ(remote_post("/api/auth/login", creds("sso-user", "")).status, 401u);
  auto limited = remote_post("/api/auth/login", creds("dana", "correct-horse"));
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.body, "too many attempts");
  // Another client behind the same proxy, in other letter case, signs in.
  auto other = remote_post("/api/auth/login", creds("DANA", "correct-horse"), {}, "198.51.100.7");
  EXPECT_EQ(other.status, 200u);
  EXPECT_TRUE(std::regex_match(other.header("set-cookie"), kSessionCookie));
}

TEST_F(LoginTest, ConcurrentGuessesNeverPassTheLimit) {
  ASSERT_TRUE(io_.run(users_.create("dana", "correct-horse", auth::Role::kMember)));
  const std::string token = csrf();
  std::vector<std::future<testing::Answer>> guesses;
  for (int i = 0; i < 12; ++i) {
    // The futures are kept because the destructor of a std::async future waits for its task;
    // dropping each one here would run the guesses one after another.
    guesses.push_back(std::async(std::launch::async, [&] {
      return call(verb::post, "/api/auth/login",
                  {{"x-csrf-token", token}, {"content-type", "application/json"}},
                  creds("dana", "wrong"));
    }));
  }
  int checked = 0;
  for (auto& g : guesses) {
    auto a = g.get();
    if (a.status == 401)
      ++checked;
    else
      EXPECT_EQ(a.status, 429u);
  }
  // A 401 means the guess got as far as the password check. Timing may change the split, so only
  // the upper bound is tested; a limiter that counted a guess only after checking it could let
  // more than five through.
  EXPECT_LE(checked, 5);
}

TEST_F(LoginTest, MalformedBodiesAreRefusedBeforeTheHandler) {
  struct Row {
    std::string content_type;
    std::string body;
    unsigned status;
    std::string prefix;
  };
  // 415 is for the content type, 400 for text that is not valid JSON, and 422 for valid JSON of
  // the wrong shape: a missing field, a number as password, a repeated key. The last row is
  // accepted, with its charset parameter and unknown key, and reaches the handler; its 401 is the
  // one failure the limiter tracks at the end.
  const std::vector<Row> rows = {
      {"text/plain", creds("a", "b"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"application/json", "", 400, "Failed to parse the request body as JSON"},
      {"application/json", "{\"username\":", 400, "Failed to parse the request body as JSON"},
      {"application/json", "{\"username\":\"\xff\",\"password\":\"x\"}", 400,
       "Failed to parse the request body as JSON"},
      {"application/json", R"({"username":"a"})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"application/json", R"({"username":"a","password":5})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"application/json", R"({"username":"a","password":"x","password":"y"})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"application/json; charset=utf-8", R"({"username":"a","password":"x","extra":1})", 401,
       "invalid credentials"},
  };
  for (const auto& r : rows) {
    auto a = call(verb::post, "/api/auth/login",
                  {{"x-csrf-token", csrf()}, {"content-type", r.content_type}}, r.body);
    EXPECT_EQ(a.status, r.status) << r.body;
    // rfind with position 0 can match only at the start, so this is a prefix test and the detail
    // after it is free to vary.
    EXPECT_EQ(a.body.rfind(r.prefix, 0), 0u) << a.body;
  }
  // Refused bodies record no failure.
  EXPECT_EQ(limiter_->tracked(), 1u);
}

TEST(SessionCookieTest, FirstMatchingPieceDecides) {
  const std::string secret(32, 'k');
  const std::string good = "quillbeck_session=" + auth::cookie::sign(std::string(64, 'a'), secret);
  struct Row {
    std::string cookie;
    bool found;
  };
  // A forged first piece is final, even with a good one behind it. A DEL or non-ASCII byte in
  // another piece spoils the whole header. A longer name that merely begins with quillbeck_session
  // is skipped.
  const std::vector<Row> rows = {
      {good, true},
      {"theme=dark; " + good, true},
      {"theme=dark; quillbeck_session=forged.00; " + good, false},
      {"x=\x7f; " + good, false},
      {"x=\xc3\xa9; " + good, false},
      {"quillbeck_session_other=1; " + good, true},
      {"quillbeck_session=", false},
      {"", false},
  };
  for (const auto& r : rows) {
    http::bhttp::fields h;
    h.insert(http::bhttp::field::cookie, r.cookie);
    EXPECT_EQ(login::session_id_from_cookies(h, secret).has_value(), r.found) << r.cookie;
  }
  // The value goes in as given; signing it is the caller's step.
  EXPECT_EQ(login::set_cookie_header("v", 86400, true),
            "quillbeck_session=v; HttpOnly; SameSite=Strict; Path=/; Max-Age=86400; Secure");
}

}  // namespace
}  // namespace quillbeck::panel
