// The proxy's routes and spend gate against a real policy actor, database, gateway and a
// loopback token-counting peer: every refusal with its answer and row, the cache, the cap
// alerts and the cost-outlier check. Requests the gate lets through are checked on its hand-over
// (forwarding has tests of its own).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "anomaly/detector.hpp"
#include "core/decision.hpp"
#include "gateway/state.hpp"
#include "policy/ratelimit.hpp"
#include "proxy/test_harness.hpp"

namespace quillbeck::proxy {
namespace gate_test {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ProxyHarness;
using store::testing::query_int;
using store::testing::query_text;

// 1,000,000 counted tokens at 120 cents per million: every request projects 120 cents.
const std::string kClaude = R"({"model":"claude-x","max_tokens":10,"messages":[]})";
// The 400 and 499 answers are compared with this whole header value, so a changed charset
// parameter fails the tests as well.
constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// Test caps differ only in id, limit and action; the other fields are fixed. The id has to parse,
// since its value is taken unchecked.
policy::Cap cap(const char* id, std::int64_t limit, core::Action action) {
  return policy::Cap{core::CapId::parse(id).value(), {}, 3600, limit, action};
}

// Unwraps a gate result that is expected to be a pass. An answer is reported with its status and
// body, and an empty pass is handed back so that the test goes on; the first failure printed is
// then the one to read, as later checks on the empty pass may fail too.
GatePass passed(GateResult r) {
  if (const auto* a = std::get_if<http::Response>(&r)) {
    ADD_FAILURE() << "answered " << static_cast<unsigned>(a->status()) << ": " << a->body();
    return GatePass{};
  }
  return std::get<GatePass>(std::move(r));
}

// With no caps set the policy has nothing to refuse with, so the refusals below come from the
// steps ahead of it.
TEST(ProxyIntake, RefusalsBeforeTheGate) {
  ProxyHarness h;
  h.set_caps({});
  h.start();

  Answer health = h.get("/proxy/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok");

  struct Case {
    const char* path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    // Only the start of the body is compared, because the JSON errors go on with the parser's own
    // detail. An empty prefix matches any body, which leaves the text of the 413 open.
    std::string body_prefix;
  };
  // The agent header cases carry a valid body, so that the header alone is at fault. An empty
  // agent header is refused, not taken for an absent one, which would mean "anonymous". The last
  // body is 2,097,153 spaces, one byte over 2 MiB; spaces are no JSON either, so a 413 in place of
  // a 400 shows that size is checked before parsing.
  const Case cases[] = {
      {"/v1/messages", "nope", {}, 400, "body is not valid JSON: "},
      {"/v1/messages", R"({"model":"m"} x)", {}, 400, "body is not valid JSON: "},
      {"/v1/chat/completions", "{}", {}, 400, "body missing required `model` field"},
      {"/v1/responses", R"({"model":null})", {}, 400, "body missing required `model` field"},
      {"/v1/completions", R"({"model":"m","stream":"yes"})", {}, 400, "body is not valid JSON: "},
      {"/v1/messages", kClaude, {{"quillbeck-agent", ""}}, 400, "invalid Quillbeck-Agent"},
      {"/v1/messages", kClaude, {{"quillbeck-agent", "bad agent!"}}, 400, "invalid Quillbeck-Agent"},
      {"/v1/messages", std::string(2 * 1024 * 1024 + 1, ' '), {}, 413, ""},
  };
  for (const auto& c : cases) {
    Answer a = h.post(c.path, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 40) << " " << a.body;
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test.
    EXPECT_EQ(a.body.rfind(c.body_prefix, 0), 0u) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(a.content_type, kTextPlain);
    }
  }
  // Checked once after the loop, since the harness is shared: a single stray row or count call
  // from one of the cases would show here.
  EXPECT_TRUE(h.rows().rows().empty());
  EXPECT_EQ(h.count().calls(), 0);
}

// The cap of 0 cents would turn this 120-cent request away with a 402. Getting a 499 instead shows
// that the kill switch is asked before the policy.
TEST(ProxyIntake, AStoppedAgentIsRefusedFirstWithItsRow) {
  ProxyHarness h;
  h.set_caps({cap("daily", 0, core::Action::kBlock)});
  h.start();
  const auto agent = core::AgentId::parse("bot-1").value();
  (void)h.state().kill_switches.token_for(agent);
  // The token was created by the call above, and the intake later asks for the token of the same
  // agent, so it finds this cancellation.
  h.state().kill_switches.cancel(agent, "test");

  // The two header names differ in case on purpose: names are matched without regard to case, and
  // the tag's key is what follows the prefix, "team".
  Answer a = h.post("/v1/messages", kClaude,
                    {{"Quillbeck-Agent", "bot-1"}, {"quillbeck-tag-team", "core"}});
  EXPECT_EQ(a.status, 499u);
  EXPECT_EQ(a.body, "kill switch fired");
  EXPECT_EQ(a.content_type, kTextPlain);
  auto rows = h.rows().rows();
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r.agent_id.as_str(), "bot-1");
  EXPECT_EQ(r.provider, "anthropic");
  EXPECT_EQ(r.model, "claude-x");
  EXPECT_EQ(r.decision, "kill_switched");
  EXPECT_EQ(r.outcome, core::Outcome::kKillSwitched);
  // The intake refuses before anything is counted or priced, so it has no estimate to record and
  // writes 0.
  EXPECT_EQ(r.estimated_cost_cents, 0);
  EXPECT_FALSE(r.actual_cost_cents);
  EXPECT_EQ(r.tags.at("team"), "core");
  EXPECT_TRUE(r.duration_ms.has_value());
  // The id is generated afresh for the row, so only its prefix can be checked.
  EXPECT_EQ(r.request_id.as_str().rfind("qbr_", 0), 0u);
  // Nothing past the kill switch ran: no count call, no policy booking, no alert.
  EXPECT_EQ(h.count().calls(), 0);
  EXPECT_TRUE(h.transport().alerts().empty());
}

// A projection of 120 against a limit of 100. The same two numbers have to turn up in the answer,
// and the alert, while the row holds the projection.
TEST(ProxyGate, ABlockIsAnswered402WithItsRowAndAlert) {
  ProxyHarness h;
  h.set_caps({cap("daily", 100, core::Action::kBlock)});
  h.start();

  Answer a = h.post("/v1/messages", kClaude, {{"quillbeck-agent", "a1"}});
  EXPECT_EQ(a.status, 402u);
  EXPECT_EQ(a.content_type, "application/json");
  // Compared as text, so the order of the members is fixed here too.
  EXPECT_EQ(a.body,
            R"({"error":{"type":"quillbeck_blocked","cap_id":"daily","projected_cents":120,)"
            R"("limit_cents":100,"appeal_url":"http://127.0.0.1:4747/#caps/daily",)"
            R"("message":"Cap 'daily' would be exceeded: projected 120c > limit 100c"}})");

  auto rows = h.rows().rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].decision, "blocked");
  EXPECT_EQ(rows[0].outcome, core::Outcome::kCapBlocked);
  EXPECT_EQ(rows[0].estimated_cost_cents, 120);
  ASSERT_EQ(rows[0].binding_caps.size(), 1u);
  EXPECT_EQ(rows[0].binding_caps[0].as_str(), "daily");

  // Delivery of the alert runs apart from the answer, so the test waits for it. The assertion also
  // ends the test before the first element of an empty list is read.
  ASSERT_TRUE(store::testing::eventually([&] { return !h.transport().alerts().empty(); }));
  auto alert = h.transport().alerts()[0];
  EXPECT_EQ(alert.kind, alerts::AlertKind::kCapBlocked);
  EXPECT_EQ(alert.severity, alerts::Severity::kCritical);
  EXPECT_EQ(alert.payload,
            nlohmann::json::parse(R"({"agent_id":"a1","cap_id":"daily","limit_cents":100,
                "message":"blocked: cap daily would project 120\u00a2 over 100\u00a2 limit",
                "projected_cents":120,"provider":"anthropic"})"));

  // The count call carried only what the endpoint accepts, with the configured key.
  EXPECT_EQ(h.count().last_body(), R"({"messages":[],"model":"claude-x"})");
  EXPECT_EQ(h.count().last_head(), "/v1/messages/count_tokens sk-test 2023-06-01 application/json");
}

// The cap only alerts and lies far above what is spent here, so a refusal can come only from the
// rate limiter.
TEST(ProxyGate, ARateLimitAnswers429BeforeThePolicy) {
  ProxyHarness h;
  h.set_caps({cap("watch", 1'000'000, core::Action::kAlert)});
  core::ScopePredicate per_agent;
  // With "*" the limit is kept separately for each agent instead of being shared, which the pass
  // of a2 at the end depends on.
  per_agent.agent_id = "*";
  h.state().rate_limiter = std::make_shared<policy::RateLimiter>(
      std::vector<policy::RateLimit>{{"one-a-minute", per_agent, 60, 1, std::nullopt}});
  h.start();

  // Uses up a1's single request of the minute. Going through the gate directly means nothing is
  // forwarded, and the pass leaves no row to confuse the count below.
  passed(h.gate("anthropic", "/v1/messages", kClaude, {{"quillbeck-agent", "a1"}}));
  Answer a = h.post("/v1/messages", kClaude, {{"quillbeck-agent", "a1"}});
  EXPECT_EQ(a.status, 429u);
  // std::stoull throws on an empty string, so the test has to stop here if the header is absent.
  ASSERT_FALSE(a.retry_after.empty());
  const auto wait = std::stoull(a.retry_after);
  // A wait of 0 would tell the agent to retry at once, and one above 60 would outlast the window
  // itself.
  EXPECT_GE(wait, 1u);
  EXPECT_LE(wait, 60u);
  // The seconds left depend on the clock, so the expected text is built from the header's own
  // value. This also checks that header and body agree.
  EXPECT_EQ(a.body, R"({"error":{"type":"quillbeck_rate_limited","code":"rate_limited",)"
                    R"("ratelimit_id":"one-a-minute","which":"requests","retry_after_secs":)" +
                        a.retry_after + R"(,"message":"Rate limit 'one-a-minute' exceeded )" +
                        R"((requests); retry after )" + a.retry_after + R"(s"}})");
  auto rows = h.rows().rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].decision, "rate_limited");
  // The outcome is the one a cap block gets as well; only the decision text tells the two apart.
  EXPECT_EQ(rows[0].outcome, core::Outcome::kCapBlocked);
  // The full 120 shows that the request was counted and priced before the limiter was asked.
  EXPECT_EQ(rows[0].estimated_cost_cents, 120);
  ASSERT_EQ(rows[0].binding_caps.size(), 1u);
  // A rate limit is listed among the binding caps under its own id with "rl_" in front, which
  // keeps it distinct from a cap of the same name.
  EXPECT_EQ(rows[0].binding_caps[0].as_str(), "rl_one-a-minute");

  // Another agent has its own bucket; the refused request was never booked.
  passed(h.gate("anthropic", "/v1/messages", kClaude, {{"quillbeck-agent", "a2"}}));
  auto snap = h.io().run(h.state().policy->snapshot());
  ASSERT_TRUE(snap);
  // Two passes of 120 cents make 240, one from a1 and one from a2. Had the refused request been
  // booked, this would read 360.
  EXPECT_EQ(snap->caps.at(0).used_cents, 240);
}

// A limit of 1 cent would block a 120-cent request, so a pass can only mean that no engine was
// consulted.
TEST(ProxyGate, AnUnreachableEngineFailsOpenOrClosedAsConfigured) {
  ProxyHarness h;
  h.set_caps({cap("daily", 1, core::Action::kBlock)});
  h.stop_policy();
  h.start();
  auto log = core::testing::capture_target(kProxyLogTarget);

  const GatePass open = passed(h.gate("anthropic", "/v1/messages", kClaude));
  // Without an engine's verdict the pass carries a default decision. The projection is still
  // there, as counting and pricing come first and do not need the engine.
  EXPECT_EQ(open.decision, core::PolicyDecision());
  EXPECT_EQ(open.projected_cents, 120);
  EXPECT_EQ(log->count(spdlog::level::warn, "policy unavailable; failing open"), 1u);

  // Changed on the running proxy: the setting is read for the request at hand, so the next one
  // already fails closed.
  h.state().policy_fail_open = false;
  Answer a = h.post("/v1/messages", kClaude);
  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(a.body, R"({"error":{"message":"Quillbeck policy engine is unavailable; request )"
                    R"(denied per fail_closed policy","type":"policy_unavailable"}})");
  EXPECT_EQ(log->count(spdlog::level::warn, "policy unavailable; failing closed (503)"), 1u);
  EXPECT_TRUE(h.rows().rows().empty());
}

// An agent that leaves while its request waits for a policy answer that does not come is let
// go at once: nothing is forwarded and the row records client_cancelled.
TEST(ProxyGate, AnAgentThatLeavesStopsTheWaitForThePolicy) {
  ProxyHarness h;
  boost::asio::io_context stalled;  // never run: the engine answers nothing
  // The engine's work is queued on an io_context that no thread runs. It therefore looks alive but
  // stays silent, unlike the stopped engine of the test above, which is reported as unavailable.
  h.state().policy = policy::PolicyEngine::spawn(stalled.get_executor(), {});
  h.start();
  {
    // The connection lives only in this inner scope; leaving the scope closes it, which is how the
    // agent goes away in the middle of the wait.
    http::testing::RawConn agent(h.port());
    agent.send(
        "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(kClaude.size()) + "\r\n\r\n" + kClaude);
    std::this_thread::sleep_for(300ms);  // counted, priced and waiting for the engine
    EXPECT_TRUE(h.rows().rows().empty());
  }
  // The proxy notices the closed connection in its own time, so the row is waited for.
  ASSERT_TRUE(h.rows().wait(1));
  auto row = h.rows().rows().at(0);
  EXPECT_EQ(row.decision, "client_cancelled");
  EXPECT_EQ(row.outcome, core::Outcome::kClientCancelled);
  EXPECT_EQ(row.estimated_cost_cents, 120);
  // Locals are destroyed in reverse order, so the io_context goes before the harness, whose state
  // would otherwise still hold an engine bound to it.
  h.state().policy.reset();  // before the io_context it was made on
}

TEST(ProxyGate, CacheHitsAndPoolsWithoutMembersAnswerBeforeCounting) {
  ProxyHarness h;
  h.set_caps({cap("broke", 0, core::Action::kBlock)});  // would block anything evaluated
  // Two pools told apart by model name: "cached" keeps answers, and "dead" has a single member
  // that is taken out of service further down.
  auto cfg = gateway::GatewayConfig::parse_toml(R"(
[[pool]]
name = "cached"
wire = "openai"
cache = true
[[pool.member]]
base_url = "http://127.0.0.1:1"
[[pool]]
name = "dead"
wire = "anthropic"
[[pool.member]]
base_url = "http://127.0.0.1:1"
[[rule]]
pool = "cached"
[rule.match]
model = "gpt-cached"
[[rule]]
pool = "dead"
[rule.match]
model = "claude-dead"
)");
  ASSERT_TRUE(cfg) << cfg.error().to_string();
  h.state().forward.gateway = gateway::GatewayState::from_config(std::move(*cfg), h.io().executor());
  h.start();
  // Subscribed ahead of the request, so that the event of the hit is already waiting when try_recv
  // looks without blocking.
  auto events = h.state().forward.panel_events.subscribe();

  const std::string body = R"({"model":"gpt-cached","messages":[]})";
  // Describes the same call as the post below, down to agent and credentials, so that the stored
  // answer is found again.
  gateway::RouteRequest route;
  route.provider = "openai";
  route.model = "gpt-cached";
  route.path = "/v1/chat/completions";
  route.agent = "a1";
  route.authorization = "Bearer k";
  // The unusual 203 marks a replayed answer. The x-bad value holds a control byte, and the hit has
  // to be answered in spite of it.
  h.state().forward.gateway->maybe_store(
      route, body, {{{"content-type", "application/json"}, {"x-bad", "a\x01"}}, R"({"hit":1})", 203});

  Answer hit = h.post("/v1/chat/completions", body,
                      {{"quillbeck-agent", "a1"},
                       {"authorization", "Bearer k"},
                       {"quillbeck-tag-cache_hit", "no"},
                       {"quillbeck-tag-team", "t"}});
  EXPECT_EQ(hit.status, 203u);
  EXPECT_EQ(hit.body, R"({"hit":1})");
  EXPECT_EQ(hit.content_type, "application/json");
  auto rows = h.rows().rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].decision, "cache_hit");
  EXPECT_EQ(rows[0].outcome, core::Outcome::kSuccess);
  EXPECT_EQ(rows[0].estimated_cost_cents, 0);
  // The actual cost is a known 0, not absent as in a refusal row: the request was served and cost
  // nothing.
  EXPECT_EQ(rows[0].actual_cost_cents, 0);
  EXPECT_EQ(rows[0].upstream_status, 203);
  // The agent sent "no" under this very tag name; the proxy's own value replaces it, so an agent
  // cannot disguise a hit.
  EXPECT_EQ(rows[0].tags.at("cache_hit"), "true");
  EXPECT_EQ(rows[0].tags.at("team"), "t");
  auto ev = events.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->to_json_text(), R"({"kind":"spend_observed","agent_id":"a1","cost_cents":0})");

  // Another caller's credentials never see that answer.
  Answer other = h.post("/v1/chat/completions", body,
                        {{"quillbeck-agent", "a1"}, {"authorization", "Bearer other"}});
  // What this caller gets instead is left open; the test insists only that it is neither the
  // stored status nor the stored body.
  EXPECT_NE(other.status, 203u);
  EXPECT_NE(other.body, R"({"hit":1})");

  // Three recorded results for index 0, the pool's only member, take it out of service, so routing
  // has nobody left to try.
  for (int i = 0; i < 3; ++i) h.state().forward.gateway->record("dead", 0, true);
  const int counted = h.count().calls();
  Answer dead = h.post("/v1/messages", R"({"model":"claude-dead"})");
  EXPECT_EQ(dead.status, 503u);
  EXPECT_EQ(dead.body, R"({"error":{"message":"All gateway upstreams for this request are )"
                       R"(unavailable","type":"all_upstreams_unavailable"}})");
  EXPECT_EQ(h.count().calls(), counted);
  // The three rows belong to the hit, the caller with other credentials and the dead pool, in that
  // order, so the last one is the row to check.
  ASSERT_TRUE(h.rows().wait(3));
  const auto last = h.rows().rows().back();
  EXPECT_EQ(last.outcome, core::Outcome::kUpstreamUnreachable);
  EXPECT_EQ(last.model, "claude-dead");
  EXPECT_EQ(last.estimated_cost_cents, 0);
}

// 80% of a's 150 is exactly 120, so a single request lands on the threshold itself, and reaching
// it is enough.
TEST(ProxyGate, AnAllowRaisesItsCapAlertsAndTheOutlierCheck) {
  ProxyHarness h;
  // 120 cents: past b's limit (alert), and a from below 80% to 80% or more (approaching).
  h.set_caps({cap("a", 150, core::Action::kAlert), cap("b", 100, core::Action::kAlert)});
  anomaly::AnomalyCfg acfg;
  acfg.min_observations = 1;
  h.state().anomaly = std::make_shared<anomaly::AnomalyDetector>(acfg);
  // Seeding the baseline makes 120 cents an outlier at once, without sending earlier traffic
  // through the proxy.
  h.state().anomaly->set_event_baseline("a1", anomaly::Baseline{10, 4, 50});
  h.start();

  const GatePass first = passed(h.gate("anthropic", "/v1/messages", kClaude,
                                        {{"quillbeck-agent", "a1"}}));
  EXPECT_EQ(core::decision_str(first.decision), "allowed_with_alert");
  // Only b, whose limit is passed, is binding. Cap a is merely approaching and raises an alert
  // without being listed.
  ASSERT_EQ(core::collect_binding_caps(first.decision).size(), 1u);
  EXPECT_EQ(core::collect_binding_caps(first.decision)[0].as_str(), "b");
  EXPECT_TRUE(first.cost_outlier);
  EXPECT_FALSE(first.outcome_override);
  const std::string request_id(first.request_id->as_str());

  // One alert each for a approaching, for b passed and for the outlier.
  ASSERT_TRUE(store::testing::eventually([&] { return h.transport().alerts().size() >= 3; }));
  auto alerts = h.transport().alerts();
  std::vector<std::string> kinds;
  for (const auto& al : alerts) kinds.emplace_back(core::enum_to_text(al.kind));
  // Cap alerts first (approaching, then alert caps), then the outlier; delivery tasks may
  // finish in any order, so compare as sets of (kind, message).
  auto has = [&](alerts::AlertKind k, alerts::Severity s, const std::string& prefix) {
    for (const auto& al : alerts) {
      // An alert without a message is read as an empty text, which cannot start with the prefixes
      // asked for below.
      if (al.kind == k && al.severity == s && al.message().value_or("").rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(has(alerts::AlertKind::kCapAlert, alerts::Severity::kInfo,
                  "cap approaching 80% on [\"a\""));
  EXPECT_TRUE(has(alerts::AlertKind::kCapAlert, alerts::Severity::kWarning,
                  "approaching cap on [\"b\"]"));
  EXPECT_TRUE(has(alerts::AlertKind::kSpendAnomaly, alerts::Severity::kWarning, "call cost 120"));
  // The detection is stored apart from the gate's answer, so the row may come later than the pass.
  ASSERT_TRUE(store::testing::eventually([&] {
    return query_int(h.pool(), "SELECT COUNT(*) FROM anomaly_detections") == 1;
  }));
  EXPECT_EQ(query_text(h.pool(), "SELECT request_id FROM anomaly_detections"), request_id);
  EXPECT_EQ(query_text(h.pool(), "SELECT kind FROM anomaly_detections"), "event_cost");

  // Within the cooldown: still flagged and stored, no second anomaly alert.
  const GatePass second = passed(h.gate("anthropic", "/v1/messages", kClaude,
                                         {{"quillbeck-agent", "a1"}}));
  EXPECT_TRUE(second.cost_outlier);
  ASSERT_TRUE(store::testing::eventually([&] {
    return query_int(h.pool(), "SELECT COUNT(*) FROM anomaly_detections") == 2;
  }));
  std::this_thread::sleep_for(50ms);  // let any stray delivery land before counting
  // The second request brings the total to 240 cents, over both limits, so cap alerts may come
  // again. Only outlier alerts are counted.
  std::size_t anomalies = 0;
  for (const auto& al : h.transport().alerts()) {
    anomalies += al.kind == alerts::AlertKind::kSpendAnomaly;
  }
  EXPECT_EQ(anomalies, 1u);
}

// A block is used because it has a row to write. The row is lost, but the agent still gets its 402
// and the loss is logged once.
TEST(ProxyGate, AFullAuditQueueNeverRefusesARequest) {
  ProxyHarness h;
  h.set_caps({cap("daily", 100, core::Action::kBlock)});
  h.start();
  h.rows().set_full(true);
  auto log = core::testing::capture_target(kProxyLogTarget);
  Answer a = h.post("/v1/messages", kClaude);
  EXPECT_EQ(a.status, 402u);
  EXPECT_EQ(log->count(spdlog::level::warn, "audit channel full; cap_blocked row dropped"), 1u);
}

}  // namespace gate_test
}  // namespace quillbeck::proxy

namespace quillbeck::proxy {
namespace gate_test {

// What reaches the provider: streamed chat and text completions ask for a usage chunk; a
// streamed Responses body and every non-streamed body go out as received.
TEST(ProxyForwardedBody, IncludeUsageOnlyWhereTheApiKnowsIt) {
  testing::ProxyHarness h;
  h.set_caps({});
  // The handler runs on the harness's side while the test body reads the list, so both take this
  // lock.
  std::mutex mu;
  std::vector<std::string> bodies;
  testing::FakePeer provider(h.io(), [&](http::Request& req) -> http::Task<http::Response> {
    // The body is awaited before the lock is taken, since a std::mutex must not be held across a
    // suspension: the coroutine may resume on another thread. A failed read is recorded as an
    // empty body and would show in the comparison.
    auto b = co_await req.read_body();
    {
      std::lock_guard lock(mu);
      bodies.emplace_back(b ? *b : std::string_view());
    }
    co_return http::Response::text(http::bhttp::status::ok, "data: [DONE]\n\n");
  });
  h.state().forward.openai_base = provider.base();
  h.state().forward.direct_client =
      std::make_shared<http::Client>(http::Client::make(h.io().executor()).value());
  h.start();

  // The space after the first comma would vanish if the body were parsed and written anew, so it
  // shows that the bytes are kept.
  const std::string chat = R"({"stream":true, "model":"gpt-4o","messages":[]})";
  const std::string responses = R"({"stream":true, "model":"gpt-4o","input":"hi"})";
  const std::string whole = R"({"stream":false, "model":"gpt-4o","prompt":"hi"})";
  // The posts run one after another and the peer notes a body before it answers, so the list keeps
  // this order.
  EXPECT_EQ(h.post("/v1/chat/completions", chat).status, 200u);
  EXPECT_EQ(h.post("/v1/completions", chat).status, 200u);
  EXPECT_EQ(h.post("/v1/responses", responses).status, 200u);
  EXPECT_EQ(h.post("/v1/completions", whole).status, 200u);
  std::lock_guard lock(mu);
  const std::string rewritten =
      R"({"stream":true, "model":"gpt-4o","messages":[],"stream_options":{"include_usage":true}})";
  EXPECT_EQ(bodies, (std::vector<std::string>{rewritten, rewritten, responses, whole}));
}

}  // namespace gate_test
}  // namespace quillbeck::proxy
