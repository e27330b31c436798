// The route table, the bearer-key check, the body errors that come before it, about and health.
#include <gtest/gtest.h>

#include <thread>

#include "sdk_api/auth_check.hpp"
#include "sdk_api/test_support.hpp"

namespace quillbeck::sdk_api {
namespace {

using testing::Answer;
using testing::Harness;

// The keys come out in alphabetical order because nlohmann::json sorts them, which makes comparing
// the whole text stable.
TEST(SdkRouter, AboutNeedsNoKeyAndAlwaysAnswersTheSameBody) {
  Harness h;
  for (const std::string token : {"", "wrong"}) {
    Answer a = h.call("GET", "/v1/about", std::nullopt, token);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body,
              R"({"api_versions_supported":["v1"],"daemon_version":"0.1.1","deprecation":null})");
  }
}

// Paths match exactly, so a trailing slash gives 404 with an empty body. A known path with the
// wrong method gives 405, and HEAD is served by the GET route.
TEST(SdkRouter, UnknownPathsAndMethods) {
  Harness h;
  Answer slash = h.call("GET", "/v1/health/");
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(slash.body, "");
  EXPECT_EQ(h.call("POST", "/v1/health", std::string("{}")).status, 405);
  EXPECT_EQ(h.call("HEAD", "/v1/about").status, 200);
}

// The same harness is taken through three states: running, blocking everything, and stopped. The
// first call sends no key, since monitoring must work without one.
TEST(SdkRouter, HealthReportsTheEngine) {
  Harness h;
  Answer ok = h.call("GET", "/v1/health", std::nullopt, "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(
      ok.body,
      R"({"daemon_version":"0.1.1","fail_open_on_policy_unavailable":true,"policy_engine":"ok"})");

  // The global kill switch blocks the probe, which is still an answer.
  ASSERT_TRUE(h.io().run(h.state().policy->kill_switch_global(true, "test")));
  EXPECT_EQ(h.call("GET", "/v1/health").status, 200);

  // Stopping comes last because the kill switch above needs a running engine.
  h.stop_engine();
  Answer gone = h.call("GET", "/v1/health");
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(
      gone.body,
      R"({"daemon_version":"0.1.1","fail_open_on_policy_unavailable":true,"policy_engine":"unavailable"})");
}

// The stalled context is declared outside the inner block, so it outlives the harness and the
// engine spawned on it.
TEST(SdkRouter, HealthTimesOutOnAStalledEngine) {
  // An engine whose executor does not run takes commands but does not answer.
  boost::asio::io_context stalled;
  {
    Harness::Options opts;
    opts.adjust = [&](SdkApiState& s) {
      // Nothing runs this context yet, so the probe's command is queued and only the health time
      // limit can end the wait.
      s.policy = policy::PolicyEngine::spawn(stalled.get_executor(), {});
      s.fail_open = false;
    };
    Harness h(opts);
    Answer a = h.call("GET", "/v1/health");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(
        a.body,
        R"({"daemon_version":"0.1.1","fail_open_on_policy_unavailable":false,"policy_engine":"timeout"})");
    // The harness must stop properly while a probe is still waiting for its engine.
    EXPECT_TRUE(h.stop());
    // The engine wakes up; the abandoned probe gets its answer and ends.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // For 300 ms the context is polled every 5 ms. poll() marks the context as stopped once it has
    // no work left, and later calls would then return at once, hence the restart() before each.
    while (std::chrono::steady_clock::now() < until) {
      stalled.restart();
      stalled.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // A last round runs whatever the harness queued while it was being destroyed, before the context
  // itself goes away.
  stalled.restart();
  stalled.poll();
}

// The snapshot route is used because it needs a key but no body. The scheme must be exactly
// "Bearer" followed by one space, and the rest has to equal a live token: a shortened, revoked or
// expired one is refused.
TEST(SdkRouter, BearerKeyCheck) {
  Harness h;
  struct Case {
    std::string header;
    int status;
  };
  const std::vector<Case> cases = {
      {"Authorization: Bearer qbk_legacy", 200},
      {"Authorization: Bearer qvk_agent", 200},
      {"authorization: Bearer qvk_agent", 200},  // header names in any case
      {"Authorization: bearer qvk_agent", 401},
      {"Authorization: BEARER qvk_agent", 401},
      {"Authorization: Bearer  qvk_agent", 401},
      {"Authorization: Bearer qvk_agent ", 200},  // curl and the server drop trailing blanks
      {"Authorization: Bearer ", 401},
      {"Authorization: Bearer", 401},
      {"Authorization: Bearer qvk_agen", 401},
      {"Authorization: Bearer qvk_revoked", 401},
      {"Authorization: Bearer qvk_expired", 401},
      {"Authorization: Basic qvk_agent", 401},
      {"X-Other: 1", 401},
  };
  for (const auto& c : cases) {
    // The header line is handed to curl as written, so that its case and spacing reach the server.
    Answer a = testing::curl(h.path(), "GET", "/v1/policy/snapshot", std::nullopt, {c.header});
    EXPECT_EQ(a.status, c.status) << c.header;
    if (c.status == 401) {
      EXPECT_EQ(a.body, "unauthorized");
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    }
  }
}

// Calls resolve_key directly on a bare state with no server, which gives exact control over the
// clock and over bytes that curl might alter.
TEST(SdkRouter, ResolveKeyRefusesControlBytesAndHonoursExpiryExactly) {
  SdkApiState state;
  // 1'800'000'000 seconds is 2027-01-15T08:00:00Z, the same moment as the first key's expiry.
  const auto now = core::UtcTime(std::chrono::seconds(1'800'000'000));
  core::ManualClock clock(now);
  state.clock = &clock;
  auto keys = auth::KeyStore::from_toml_str(
      "[[key]]\nid = \"a\"\ntoken = \"tok\"\nexpires_at = \"2027-01-15T08:00:00Z\"\n"
      "[[key]]\nid = \"b\"\ntoken = \"t\\tk\"\n");
  ASSERT_TRUE(keys);
  state.keys = auth::new_handle(std::move(*keys));
  auto with = [&](std::string value) {
    http::bhttp::fields f;
    f.insert("authorization", value);
    return resolve_key(f, state);
  };
  // One second before expiry the key still works; at the expiry itself it no longer does.
  clock.set(core::parse_rfc3339("2027-01-15T07:59:59Z").value());
  EXPECT_TRUE(with("Bearer tok"));
  clock.set(core::parse_rfc3339("2027-01-15T08:00:00Z").value());
  EXPECT_FALSE(with("Bearer tok"));  // expiry exactly now
  EXPECT_TRUE(with("Bearer t\tk"));  // a tab is allowed
  EXPECT_FALSE(with(std::string("Bearer t\x01k")));
  EXPECT_FALSE(with(std::string("Bearer tok\x7f")));
  // Only the first authorization header counts.
  http::bhttp::fields two;
  // The second header holds a token that was accepted above, so the refusal can only come from the
  // first one being used.
  two.insert("authorization", "Bearer nope");
  two.insert("authorization", "Bearer t\tk");
  EXPECT_FALSE(resolve_key(two, state));
}

// No request here carries a key. If the key were checked first, each would answer 401 instead of
// the status listed. A repeated member is valid JSON syntax but gives 422, and
// application/vnd.x+json passes as a JSON type, since its broken body gives 400 and not 415. The
// last body is one byte over 2 MiB.
TEST(SdkRouter, BodyErrorsComeBeforeTheKeyCheck) {
  Harness h;
  struct Case {
    std::string path;
    std::string body;
    std::string content_type;
    int status;
  };
  const std::vector<Case> cases = {
      {"/v1/policy/check", "{", "application/json", 400},
      {"/v1/policy/check", "{}", "text/plain", 415},
      {"/v1/policy/check", R"({"agent_id":"a"})", "application/json", 422},
      {"/v1/policy/check",
       R"({"agent_id":"a","agent_id":"b","provider":"p","model":"m","estimated_cost_cents":1})",
       "application/json", 422},
      {"/v1/spend/observe", "[", "application/vnd.x+json", 400},
      {"/v1/approvals",
       R"({"agent_id":"a","requested_action":"x","estimated_cost_cents":1,"ttl_seconds":-1})",
       "application/json", 422},
      {"/v1/users", R"({"username":"x"})", "application/json", 422},
      {"/v1/policy/check", std::string(2 * 1024 * 1024 + 1, ' '), "application/json", 413},
  };
  for (const auto& c : cases) {
    Answer a = testing::curl(h.path(), "POST", c.path, c.body, {}, c.content_type);
    // The body is cut to 80 characters so that a failure does not print 2 MiB of blanks.
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.substr(0, 80);
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  }
  // Undecodable query strings, before the key check too.
  EXPECT_EQ(testing::curl(h.path(), "GET", "/v1/pricing/lookup?provider=%FF&model=m").status, 400);
}

}  // namespace
}  // namespace quillbeck::sdk_api
