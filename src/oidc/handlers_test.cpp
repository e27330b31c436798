// The sign-in routes against the stub provider of tests/peers/oidc, which serves the answers a
// test chooses: every algorithm the client accepts, the tokens a conformant provider never
// issues and malformed or hostile documents.
#include "oidc/handlers.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "auth/cookie.hpp"
#include "core/crypto.hpp"
#include "core/test_log_capture.hpp"
#include "oidc/test_support.hpp"

namespace quillbeck::oidc {
namespace {

using nlohmann::json;
using testing::query_of;
namespace bhttp = http::bhttp;

// The stub is told this id in every scenario, and validation demands it as the sole audience of a
// token.
constexpr const char* kClientId = "panel";
// Characters that RFC 6749's form encoding of Basic credentials must escape.
constexpr const char* kSecret = "s3cret:with+special/chars=0123456789";

// One stub process serves the whole suite, while SetUp posts an empty scenario before each test. A
// test therefore starts from the stub's default answers, whatever the previous one chose.
class StubProviderTest : public testing::OidcFixture {
 protected:
  static void SetUpTestSuite() { stub_ = new testing::NodePeer("stub_provider.mjs", {}); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a stub
    // that has no port.
    ASSERT_NE(stub_->port(), 0) << "stub provider did not start";
    // The first map turns groups into roles and the second turns them into team names: "devs"
    // gives the member role and team "Dev", "admins" gives the admin role and team "Ops".
    configure(stub_->base(), kClientId, kSecret, {{"admins", "admin"}, {"devs", "member"}},
              {{"devs", "Dev"}, {"admins", "Ops"}});
    scenario(json::object());
  }

  // Replaces the stub's behaviour for the requests that follow. The argument is taken by value
  // because the client credentials are added to it. The assertion at the end leaves only this
  // helper when it fails; the calling test carries on.
  void scenario(json s) {
    s["client_id"] = kClientId;
    s["client_secret"] = kSecret;
    auto [status, body] = request(bhttp::verb::post, stub_->base() + "/_scenario", s.dump());
    ASSERT_EQ(status, 200u) << body;
  }
  // Reads back what the stub recorded: the last token request and the hits per path. The tests
  // count on the hits starting from zero at each new scenario.
  json last() { return json::parse(request(bhttp::verb::get, stub_->base() + "/_last").second); }

  struct Started {
    std::string state, nonce, challenge;
  };
  // Starts a sign-in and tells the stub the nonce to put into its tokens.
  Started start() {
    // EXPECT is used because GoogleTest's fatal assertions need a void function, and this one
    // returns a value. The fallback to an empty Location keeps a failed login from dereferencing
    // an empty optional.
    OidcAnswer a = login();
    EXPECT_EQ(a.status, 302u) << a.body;
    auto q = query_of(a.header("Location").value_or(""));
    Started s{q["state"], q["nonce"], q["code_challenge"]};
    // The nonce is drawn inside the login, so the stub can learn it only afterwards. It must have
    // it before the callback, because the ID token is issued during the code exchange.
    json n{{"nonce", s.nonce}};
    request(bhttp::verb::post, stub_->base() + "/_nonce", n.dump());
    return s;
  }
  // A full sign-in with the scenario in place; the callback's answer.
  OidcAnswer sign_in(bool secure = false) {
    Started s = start();
    return callback(CallbackQuery{"code-1", s.state, std::nullopt}, secure);
  }
  // A refused sign-in must leave neither an account nor a session, so this also catches a handler
  // that provisions before it has finished checking.
  void expect_nothing_created() {
    EXPECT_EQ(users_count(), 0);
    EXPECT_EQ(sessions_count(), 0);
  }

  static testing::NodePeer* stub_;
};
testing::NodePeer* StubProviderTest::stub_ = nullptr;

// Checks the full shape of a failure answer, including that it carries no Set-Cookie header, so
// that no refused request can hand out a session.
void expect_text(const OidcAnswer& a, unsigned status, const std::string& body) {
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.body, body);
  EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(a.header("Set-Cookie"));
}

TEST_F(StubProviderTest, SignInCreatesTheAccountAndSetsTheLaxCookie) {
  auto cap = core::testing::capture_target(kLogTarget);
  exec_teams({"Dev", "Ops", "dev-lower"});
  // The list repeats "devs" and adds a group that neither map knows. Both must be harmless: the
  // result below is the member role and a single membership in "Dev".
  scenario({{"token", {{"claims", {{"groups", {"devs", "unknown", "devs"}}}}}}});
  Started s = start();
  OidcAnswer a = callback(CallbackQuery{"code-1", s.state, std::nullopt});
  ASSERT_EQ(a.status, 302u) << a.body;
  ASSERT_EQ(a.headers.size(), 2u);
  EXPECT_EQ(a.headers[0].first, "Set-Cookie");
  EXPECT_EQ(a.headers[1], (std::pair<std::string, std::string>{"Location", "/"}));
  EXPECT_TRUE(a.body.empty());
  // The value is two runs of 64 hex digits joined by a dot, the session id and its signature. The
  // pattern must match the whole header, so an unexpected "; Secure" at the end would fail it too.
  EXPECT_TRUE(std::regex_match(
      a.headers[0].second, std::regex("quillbeck_session=[0-9a-f]{64}\\.[0-9a-f]{64}; HttpOnly; "
                                      "SameSite=Lax; Path=/; Max-Age=86400")))
      << a.headers[0].second;

  // The lookup uses another letter case than the stored name, so it also shows that usernames are
  // matched without regard to case.
  auto user = io_.run(users_.find_by_username("ALICE@example.com"));
  ASSERT_TRUE(user && *user);
  EXPECT_EQ((*user)->username, "alice@example.com");
  EXPECT_TRUE((*user)->external);
  EXPECT_EQ((*user)->role, auth::Role::kMember);
  // GROUP_CONCAT joins all rows, so a second membership would show up as a longer text such as
  // "Dev,Dev" and fail the comparison.
  EXPECT_EQ(store::testing::query_text(*db_.pool,
                                       "SELECT GROUP_CONCAT(t.name) FROM team_members m JOIN "
                                       "teams t ON t.id = m.team_id"),
            "Dev");
  // The cookie carries the session that was stored.
  const std::string cookie = a.headers[0].second;
  // "quillbeck_session=" is 18 characters long, and the signed value is 64 + 1 + 64 = 129: the id,
  // the dot and the signature.
  const std::string signed_id = cookie.substr(18, 129);
  auto id = auth::cookie::verify(signed_id, *secret_);
  ASSERT_TRUE(id);
  auto session = io_.run(sessions_.validate(*id));
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->user_id, (*user)->id);

  // The token request: Basic credentials form-encoded first, the PKCE verifier, the redirect URI.
  json req = last()["token_request"];
  // The colon joins the client id to the secret, so the secret's own colon has to be escaped
  // before the two are put together and base64-encoded.
  EXPECT_EQ(req["authorization"], "Basic " + core::base64_encode(std::string(kClientId) + ":" +
                                                                 http::percent_encode(kSecret)));
  EXPECT_EQ(req["content_type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(req["form"]["grant_type"], "authorization_code");
  EXPECT_EQ(req["form"]["code"], "code-1");
  EXPECT_EQ(req["form"]["redirect_uri"], testing::kRedirectUrl);
  // Hashing the verifier sent to the token endpoint must give the challenge from the login URL,
  // which proves that the flow store returned the verifier belonging to this very sign-in.
  EXPECT_EQ(pkce_challenge_s256(req["form"]["code_verifier"].get<std::string>()), s.challenge);
  // A successful sign-in writes nothing to the log target of the two routes.
  EXPECT_EQ(cap->lines().size(), 0u);
}

TEST_F(StubProviderTest, EveryAcceptedAlgorithmSignsIn) {
  // Each entry changes how the stub signs its token or fills the header, while the claims stay at
  // their defaults. The lines without a kid or with a typ show which header variations are
  // tolerated.
  const std::vector<json> tokens = {
      {{"alg", "RS256"}},
      {{"alg", "RS384"}},
      {{"alg", "RS512"}},
      {{"alg", "PS256"}},
      {{"alg", "PS384"}},
      {{"alg", "PS512"}},
      {{"alg", "ES256"}},
      {{"alg", "ES384"}},
      {{"alg", "HS256"}},                    // keyed with the client secret, listed
      {{"alg", "RS256"}, {"kid", nullptr}},  // no kid: the one RSA key fits
      {{"alg", "RS256"}, {"header", {{"typ", "JWT"}}}},
      {{"manual", true}},  // the stub's hand-made signature, which the refusals below also use
  };
  for (const json& t : tokens) {
    scenario({{"token", t}});
    OidcAnswer a = sign_in();
    EXPECT_EQ(a.status, 302u) << t.dump() << " " << a.body;
  }
  // All twelve sign-ins carry the same email, so the first creates the account and the others must
  // find it again.
  EXPECT_EQ(users_count(), 1);
}

TEST_F(StubProviderTest, TokensAConformantProviderNeverIssuesAreRefused) {
  auto cap = core::testing::capture_target(kLogTarget);
  // Read once before the loop. Time only moves on from here, so an expiry of now - 1 is in the
  // past whenever its case runs.
  const auto now = core::to_unix_seconds(core::now_utc());
  // Every case is well formed enough to be parsed and is refused only by validate_id_token. An
  // empty audience list, for instance, reads as a valid list and then fails for not naming the
  // client. The key on no curve belongs here too: the key set still loads, and only the token that
  // points to that key is refused.
  const std::vector<std::pair<std::string, json>> cases = {
      {"expired a second ago", {{"token", {{"claims", {{"exp", now - 1}}}}}}},
      {"wrong audience", {{"token", {{"claims", {{"aud", "someone-else"}}}}}}},
      {"several audiences", {{"token", {{"claims", {{"aud", {kClientId, "other"}}}}}}}},
      {"no audience", {{"token", {{"claims", {{"aud", json::array()}}}}}}},
      {"wrong nonce", {{"token", {{"claims", {{"nonce", "not-the-nonce"}}}}}}},
      {"no nonce", {{"token", {{"claims", {{"nonce", nullptr}}}}}}},
      {"wrong issuer", {{"token", {{"claims", {{"iss", "http://127.0.0.1:1"}}}}}}},
      {"alg outside the discovery list",
       {{"discovery", {{"id_token_signing_alg_values_supported", {"RS256"}}}},
        {"token", {{"alg", "RS384"}}}}},
      {"none", {{"token", {{"none", true}}}}},
      {"none even when listed",
       {{"discovery", {{"id_token_signing_alg_values_supported", {"RS256", "none"}}}},
        {"token", {{"none", true}}}}},
      {"HS256 with the client secret but not listed",
       {{"discovery", {{"id_token_signing_alg_values_supported", {"RS256"}}}},
        {"token", {{"alg", "HS256"}}}}},
      {"HS256 with another secret", {{"token", {{"alg", "HS256"}, {"key", "other-secret"}}}}},
      {"unknown kid", {{"token", {{"kid", "no-such-key"}}}}},
      {"kid of a key of another type", {{"token", {{"alg", "RS256"}, {"kid", "ec-256"}}}}},
      {"typ of an access token", {{"token", {{"header", {{"typ", "at+jwt"}}}}}}},
      {"critical header",
       {{"token", {{"manual", true}, {"header", {{"crit", {"exp"}}, {"exp", 1}}}}}}},
      {"signed by hand with the kid of an EC key",
       {{"token", {{"manual", true}, {"header", {{"kid", "ec-256"}}}}}}},
      {"key on no curve",
       {{"jwks_extra_keys",
         {{{"kty", "EC"},
           {"crv", "P-256"},
           {"kid", "bad-ec"},
           {"x", core::base64url_encode(std::string(32, '\x01'))},
           {"y", core::base64url_encode(std::string(32, '\x02'))}}}},
        {"token", {{"alg", "ES256"}, {"kid", "bad-ec"}}}}},
  };
  // The browser gets the same text for every reason, so the answer does not reveal which check
  // failed; the trace names the case when an expectation breaks.
  for (const auto& [name, s] : cases) {
    SCOPED_TRACE(name);
    scenario(s);
    expect_text(sign_in(), 401, "sso token invalid");
  }
  expect_nothing_created();
  // Exactly one warning per case: the reason reaches the log, and no case was refused at an
  // earlier step with another message.
  EXPECT_EQ(cap->count(spdlog::level::warn, "oidc id-token validation failed: "), cases.size());
}

TEST_F(StubProviderTest, EmailMustBePresentAndNotDeclaredUnverified) {
  // These tokens pass validation; the refusal comes from the handler, after the claims are known
  // to be genuine. A null claim is read like an absent one, and the text "false" counts the same
  // as the boolean.
  const std::vector<std::pair<std::string, json>> refused = {
      {"no email", {{"email", nullptr}}},
      {"unverified", {{"email_verified", false}}},
      {"unverified as text", {{"email_verified", "false"}}},
  };
  for (const auto& [name, claims] : refused) {
    SCOPED_TRACE(name);
    scenario({{"token", {{"claims", claims}}}});
    expect_text(sign_in(), 401, "id token has no email claim");
  }
  expect_nothing_created();
  scenario({{"token", {{"claims", {{"email_verified", true}}}}}});
  EXPECT_EQ(sign_in().status, 302u);
}

TEST_F(StubProviderTest, MalformedTokenAnswersFailTheCodeExchange) {
  auto cap = core::testing::capture_target(kLogTarget);
  // Builds a scenario in which the token endpoint answers with exactly this status, content type
  // and body instead of a real token response.
  auto raw = [](unsigned status, const std::string& type, const std::string& body) {
    return json{
        {"token_raw", {{"status", status}, {"headers", {{"content-type", type}}}, {"body", body}}}};
  };
  // 200 characters of valid JSON, nested 100 levels deep.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // The cases move from the HTTP answer through the JSON document to the ID token inside it. The
  // last ones hold wrongly typed or missing claims, which read_claims refuses; they surface as a
  // failed exchange and not as "sso token invalid", which is kept for tokens that parse but do not
  // validate.
  const std::vector<std::pair<std::string, json>> cases = {
      {"OAuth error", raw(400, "application/json", R"({"error":"invalid_grant"})")},
      {"redirect", json{{"token_raw", {{"status", 302}, {"headers", {{"location", "/token2"}}}}}}},
      {"HTML", raw(200, "text/html", R"({"access_token":"a","token_type":"Bearer"})")},
      {"empty", raw(200, "application/json", "")},
      {"not JSON", raw(200, "application/json", "{not json")},
      {"array", raw(200, "application/json", "[]")},
      {"too deep", raw(200, "application/json", deep)},
      {"duplicate key",
       raw(200, "application/json", R"({"access_token":"a","token_type":"B","token_type":"C"})")},
      {"huge", json{{"token_raw",
                     {{"headers", {{"content-type", "application/json"}}},
                      {"body_size", 2 * 1024 * 1024}}}}},
      {"no access token",
       raw(200, "application/json", R"({"token_type":"Bearer","id_token":"x"})")},
      {"id token not a string",
       raw(200, "application/json", R"({"access_token":"a","token_type":"B","id_token":5})")},
      {"id token not a JWT", json{{"token", {{"id_token", "abc"}}}}},
      {"id token with five parts", json{{"token", {{"id_token", "a.b.c.d.e"}}}}},
      {"groups not a list", json{{"token", {{"claims", {{"groups", "admins"}}}}}}},
      {"groups with a number", json{{"token", {{"claims", {{"groups", {"admins", 1}}}}}}}},
      {"email not a string", json{{"token", {{"claims", {{"email", 7}}}}}}},
      {"exp missing", json{{"token", {{"claims", {{"exp", nullptr}}}}}}},
  };
  for (const auto& [name, s] : cases) {
    SCOPED_TRACE(name);
    scenario(s);
    expect_text(sign_in(), 401, "sso code exchange failed");
  }
  expect_nothing_created();
  EXPECT_EQ(cap->count(spdlog::level::err, "oidc code exchange failed: "), cases.size());

  // A token answer without an ID token is still a valid OAuth answer, so the exchange succeeds and
  // the handler reports the absence with its own message.
  scenario({{"token", {{"omit_id_token", true}}}});
  expect_text(sign_in(), 401, "no id token in response");
  // Discovery accepts a document without a token endpoint, so the login still redirects. The gap
  // shows only at the callback, as 500 and not as a failed exchange.
  scenario({{"discovery", {{"token_endpoint", nullptr}}}});
  expect_text(sign_in(), 500, "sso misconfigured");
  EXPECT_EQ(cap->count(spdlog::level::err, "oidc exchange config error: "), 1u);
  expect_nothing_created();
}

TEST_F(StubProviderTest, BadDiscoveryOrKeySetMakesTheProviderUnreachable) {
  auto cap = core::testing::capture_target(kLogTarget);
  // `member` picks which document is replaced, discovery_raw or jwks_raw, so one helper serves
  // both halves of the list.
  auto raw = [](const char* member, unsigned status, const std::string& type,
                const std::string& body) {
    return json{
        {member, {{"status", status}, {"headers", {{"content-type", type}}}, {"body", body}}}};
  };
  // The login fetches the key set as well as the discovery document, so a fault in either stops
  // the sign-in before the browser leaves the panel. One malformed key is enough to refuse the
  // whole set.
  const std::vector<std::pair<std::string, json>> cases = {
      {"discovery redirects",
       json{{"discovery_raw",
             {{"status", 302},
              {"headers", {{"location", stub_->base() + "/.well-known/openid-configuration"}}}}}}},
      {"discovery 500", raw("discovery_raw", 500, "application/json", "{}")},
      {"discovery HTML", raw("discovery_raw", 200, "text/html", "{}")},
      {"discovery not JSON", raw("discovery_raw", 200, "application/json", "<html>")},
      {"discovery huge", json{{"discovery_raw", {{"body_size", 2 * 1024 * 1024}}}}},
      {"issuer with a trailing slash", json{{"discovery", {{"issuer", stub_->base() + "/"}}}}},
      {"no jwks_uri", json{{"discovery", {{"jwks_uri", nullptr}}}}},
      {"no authorization endpoint", json{{"discovery", {{"authorization_endpoint", nullptr}}}}},
      {"no algorithm list",
       json{{"discovery", {{"id_token_signing_alg_values_supported", nullptr}}}}},
      {"jwks redirects",
       json{{"jwks_raw", {{"status", 301}, {"headers", {{"location", "/jwks"}}}}}}},
      {"jwks not JSON", raw("jwks_raw", 200, "application/json", "keys")},
      {"jwks without keys", raw("jwks_raw", 200, "application/json", R"({"k":[]})")},
      {"jwks of the wrong type", raw("jwks_raw", 200, "text/plain", R"({"keys":[]})")},
      {"jwks key without kty", json{{"jwks_extra_keys", {{{"n", "AQAB"}}}}}},
      {"jwks RSA key with a broken modulus",
       json{{"jwks_extra_keys", {{{"kty", "RSA"}, {"n", "!!!"}, {"e", "AQAB"}}}}}},
      {"jwks EC key without y",
       json{{"jwks_extra_keys", {{{"kty", "EC"}, {"crv", "P-256"}, {"x", "AQAB"}}}}}},
  };
  for (const auto& [name, s] : cases) {
    SCOPED_TRACE(name);
    scenario(s);
    expect_text(login(), 502, "sso provider unreachable");
  }
  EXPECT_EQ(flows_->size(), 0u);  // a failed start leaves no pending login
  EXPECT_EQ(cap->count(spdlog::level::err, "oidc discovery failed: "), cases.size());
  // The redirect was handed back, never followed.
  scenario(cases[0].second);
  expect_text(login(), 502, "sso provider unreachable");
  // The redirect points back at the discovery path itself, so a client that followed it would
  // raise this count above 1.
  EXPECT_EQ(last()["hits"]["/.well-known/openid-configuration"], 1);

  // A provider that breaks between the start and the callback: the state is spent all the same.
  scenario(json::object());
  Started s = start();
  scenario(raw("jwks_raw", 200, "application/json", "nope"));
  expect_text(callback(CallbackQuery{"c", s.state, std::nullopt}), 502, "sso provider unreachable");
  scenario(json::object());
  // The provider is healthy again, but the failed callback already took the entry, so the answer
  // is 400 from the state check.
  expect_text(callback(CallbackQuery{"c", s.state, std::nullopt}), 400, "unknown or expired state");
  expect_nothing_created();
}

TEST_F(StubProviderTest, CallbackChecksItsQueryAndStateBeforeTheProvider) {
  Started s = start();
  // The provider's error wins even though a code and a valid state are present, and its text is
  // passed on in the answer.
  expect_text(callback(CallbackQuery{"c", s.state, "access_denied"}), 400,
              "sso error: access_denied");
  expect_text(callback(CallbackQuery{std::nullopt, s.state, std::nullopt}), 400,
              "missing code/state");
  expect_text(callback(CallbackQuery{"c", std::nullopt, std::nullopt}), 400, "missing code/state");
  expect_text(callback(CallbackQuery{"c", "unknown", std::nullopt}), 400,
              "unknown or expired state");
  // The default of 0 covers a path the stub has no counter for: none of the refused callbacks may
  // have reached the token endpoint.
  EXPECT_EQ(last()["hits"].value("/token", 0), 0);
  // The state survived all of that and is good for exactly one callback.
  EXPECT_EQ(callback(CallbackQuery{"c", s.state, std::nullopt}).status, 302u);
  expect_text(callback(CallbackQuery{"c", s.state, std::nullopt}), 400, "unknown or expired state");
  // An empty code counts as present and is sent.
  Started t = start();
  // The optional holds an empty string, so the check for a missing code lets it pass, and whether
  // to accept it is left to the provider.
  EXPECT_EQ(callback(CallbackQuery{"", t.state, std::nullopt}).status, 302u);
  EXPECT_EQ(last()["token_request"]["form"]["code"], "");
}

TEST_F(StubProviderTest, DisabledSignInAnswers404WithoutTouchingTheProvider) {
  // The change comes after SetUp has configured the fixture, and it takes effect because both
  // routes load the configuration anew at each request.
  edit_config([](config::Config& c) { c.auth.oidc.enabled = false; });
  expect_text(login(), 404, "sso disabled");
  expect_text(callback(CallbackQuery{"c", "s", std::nullopt}), 404, "sso disabled");
  EXPECT_TRUE(last()["hits"].empty());
}

TEST_F(StubProviderTest, LoginSendsTheBrowserToTheProvider) {
  OidcAnswer a = login();
  ASSERT_EQ(a.status, 302u);
  ASSERT_EQ(a.headers.size(), 1u);  // Location only: no cookie
  EXPECT_TRUE(a.body.empty());
  const std::string url = *a.header("Location");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(url.rfind(stub_->base() + "/authorize?", 0), 0u) << url;
  auto q = query_of(url);
  // The six parameters compared by value or length below, plus state and nonce, make eight; an
  // extra one would fail here.
  EXPECT_EQ(q.size(), 8u);
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["client_id"], kClientId);
  EXPECT_EQ(q["redirect_uri"], testing::kRedirectUrl);
  EXPECT_EQ(q["scope"], "openid email profile groups");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  // Unpadded base64url turns 16 bytes into 22 characters and 32 bytes, the size of a SHA-256
  // digest, into 43.
  EXPECT_EQ(q["state"].size(), 22u);
  EXPECT_EQ(q["nonce"].size(), 22u);
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  auto b = query_of(*login().header("Location"));
  EXPECT_NE(q["state"], b["state"]);
  EXPECT_NE(q["nonce"], b["nonce"]);
  // Starting a second login does not displace the first: both stay pending, as with two open
  // browser tabs.
  EXPECT_EQ(flows_->size(), 2u);
}

TEST_F(StubProviderTest, SecureClientGetsASecureCookie) {
  OidcAnswer a = sign_in(true);
  ASSERT_EQ(a.status, 302u);
  const std::string cookie = *a.header("Set-Cookie");
  // "; Secure" is eight characters long and must be the last attribute.
  EXPECT_EQ(cookie.substr(cookie.size() - 8), "; Secure");
  // The lifetime is read when the session is minted, so the next sign-in already uses the new
  // value.
  edit_config([](config::Config& c) { c.auth.session_ttl_secs = 60; });
  EXPECT_NE(sign_in().header("Set-Cookie")->find("; Max-Age=60"), std::string::npos);
}

TEST_F(StubProviderTest, RoleAndTeamsFollowTheGroupsAtEverySignIn) {
  exec_teams({"Dev", "Ops"});
  // With both groups present the admin role prevails although "devs" comes first, while the teams
  // of both groups are assigned.
  scenario({{"token", {{"claims", {{"groups", {"devs", "admins"}}}}}}});
  ASSERT_EQ(sign_in().status, 302u);
  auto user = io_.run(users_.find_by_username("alice@example.com"));
  EXPECT_EQ((*user)->role, auth::Role::kAdmin);
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_members"), 2);
  // The admin group is gone: downgraded, and the memberships follow.
  scenario({{"token", {{"claims", {{"groups", {"devs"}}}}}}});
  ASSERT_EQ(sign_in().status, 302u);
  user = io_.run(users_.find_by_username("alice@example.com"));
  EXPECT_EQ((*user)->role, auth::Role::kMember);
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_members"), 1);
  // No groups at all: viewer, and no memberships.
  scenario(json::object());
  ASSERT_EQ(sign_in().status, 302u);
  user = io_.run(users_.find_by_username("alice@example.com"));
  EXPECT_EQ((*user)->role, auth::Role::kViewer);
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_members"), 0);
  // Without a team map the memberships are left alone.
  store::testing::exec_ok(*db_.pool,
                          "INSERT INTO team_members (team_id, user_id) SELECT id, 1 FROM teams");
  // The sign-in below still carries no groups, so with the map in place it would remove both rows
  // just inserted.
  edit_config([](config::Config& c) { c.auth.oidc.group_team_map.clear(); });
  ASSERT_EQ(sign_in().status, 302u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_members"), 2);
}

TEST_F(StubProviderTest, PasswordAccountOfTheSameNameIsNotTaken) {
  auto cap = core::testing::capture_target(kLogTarget);
  // A local password account whose name differs from the token's email only in letter case. The
  // sign-in must neither adopt it nor create a second account beside it.
  store::testing::exec_ok(*db_.pool,
                          "INSERT INTO users (username, pw_hash, role, external, created_at, "
                          "updated_at) VALUES ('Alice@Example.com', 'x', 'viewer', 0, "
                          "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  scenario({{"token", {{"claims", {{"groups", {"admins"}}}}}}});
  expect_text(sign_in(), 500, "sso provisioning failed");
  EXPECT_EQ(cap->count(spdlog::level::err, "oidc provisioning failed: "), 1u);
  // The token's group would have made the user an admin, so an unchanged role shows that the
  // refused sign-in did not touch the account.
  EXPECT_EQ(store::testing::query_text(*db_.pool, "SELECT role FROM users"), "viewer");
  EXPECT_EQ(sessions_count(), 0);
}

TEST_F(StubProviderTest, ExpiredPendingLoginsAreRefused) {
  // With a lifetime of 0 an entry is already expired when the callback asks for it. The store is
  // swapped before the login so that both halves use it.
  flows_ = std::make_shared<OidcFlowStore>(0);
  Started s = start();
  expect_text(callback(CallbackQuery{"c", s.state, std::nullopt}), 400, "unknown or expired state");
}

}  // namespace
}  // namespace quillbeck::oidc
