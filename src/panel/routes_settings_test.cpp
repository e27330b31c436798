// Gateway, alert-settings, test-alert, label and listing routes: files read back with Python's
// tomllib, the test alert received by a loopback HTTP receiver and an aiosmtpd relay.
#include <gtest/gtest.h>

#include "alerts/test_peers.hpp"
#include "config/config_test_docs.hpp"
#include "panel/routes_test_support.hpp"

namespace quillbeck::panel::testing {
namespace {

using nlohmann::json;

class SettingsRoutes : public RoutesFixture {};

// Takes the gateway settings from nothing stored, through a valid save, to refused and failing
// ones. The order matters: the requests with an empty cookie are made while no user exists, and
// the role checks start once the admin and the member have been added.
TEST_F(SettingsRoutes, GatewayReadWriteAndMasking) {
  // Before the first save the answer consists of defaults, with null cache statistics and empty
  // lists.
  EXPECT_EQ(as("", verb::get, "/api/gateway").body,
            R"({"cache_stats":null,"config":{"cache":{"max_entries":1000,"ttl_secs":300},)"
            R"("pool":[],"rule":[]},"pools_status":[]})");
  auto empty = as("", verb::put, "/api/gateway", "{}");
  EXPECT_EQ(empty.body, R"({"ok":true})");
  // An empty object is saved as a complete file with the defaults written out, and the whole text
  // is compared to pin the layout.
  EXPECT_EQ(read(data("gateway.toml")),
            "pool = []\nrule = []\n\n[cache]\nmax_entries = 1000\nttl_secs = 300\n");
  // Upstream headers can hold API keys, so the file must be readable by its owner alone.
  EXPECT_EQ(mode(data("gateway.toml")), 0600u);

  const std::string body =
      R"({"pool":[{"name":"p","wire":"anthropic","member":[{"base_url":"http://127.0.0.1:9",)"
      R"("headers":{"x-api-key":"sekret"}}]}],"rule":[{"match":{"model":"claude-*"},"pool":"p"}]})";
  ASSERT_EQ(as("", verb::put, "/api/gateway", body).status, 200u);
  auto doc = tomllib(data("gateway.toml"));
  ASSERT_TRUE(doc.is_object()) << read(data("gateway.toml"));
  // The body gave no weight; finding 1 in the file shows that the default is stored and not left
  // implied.
  EXPECT_EQ(doc.at("pool")[0].at("member")[0].at("weight"), 1);
  EXPECT_EQ(doc.at("pool")[0].at("member")[0].at("headers").at("x-api-key"), "sekret");
  EXPECT_EQ(doc.at("rule")[0].at("match").at("model"), "claude-*");

  const auto admin = add_user("root", auth::Role::kAdmin);
  const auto member = add_user("mem", auth::Role::kMember);
  const auto cm = cookie_for(member), ca = cookie_for(admin);
  // Fetches the header afresh through the route on each call, so the same stored key can be
  // compared as different callers see it.
  auto seen = [&](const std::string& cookie) {
    return js(as(cookie, verb::get, "/api/gateway"))
        .at("config")
        .at("pool")[0]
        .at("member")[0]
        .at("headers")
        .at("x-api-key");
  };
  EXPECT_EQ(seen(ca), "sekret");
  // The header name stays visible to a member and its value is blanked, while the admin gets the
  // real key.
  EXPECT_EQ(seen(cm), "");
  EXPECT_EQ(
      js(as(cm, verb::get, "/api/gateway")).at("pools_status")[0].at("members")[0].at("state"),
      "closed");
  // Kept to prove, after the refused saves below, that none of them changed the file.
  const std::string before = read(data("gateway.toml"));
  EXPECT_EQ(as(cm, verb::put, "/api/gateway", "{}").body, "forbidden: requires admin role");

  struct Case {
    std::string body;
    std::string detail;
  };
  // Each row breaks one rule, and the detail has to name the pool, member or value at fault.
  // "Anthropic" with a capital shows that the wire name is matched by case.
  const std::vector<Case> bad = {
      {R"({"pool":[{"name":"p","wire":"Anthropic","member":[{"base_url":"u"}]}]})",
       "validation: pool 'p' has invalid wire 'Anthropic' (expected anthropic|openai)"},
      {R"({"pool":[{"name":"p","wire":"openai"}]})", "validation: pool 'p' has no members"},
      {R"({"pool":[{"name":"p","wire":"openai","member":[{"base_url":"u","weight":0}]}]})",
       "validation: pool 'p' member 0 has weight 0 (must be >= 1)"},
      {R"({"rule":[{"match":{},"pool":"zz"}]})", "validation: rule references unknown pool: zz"},
  };
  for (const auto& c : bad) {
    auto a = as(ca, verb::put, "/api/gateway", c.body);
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(js(a), (json{{"detail", c.detail}, {"error", "invalid_gateway"}}));
  }
  // For a pool without a name the error code alone is checked, not the wording of the detail.
  auto noname = as(ca, verb::put, "/api/gateway", R"({"pool":[{"wire":"openai"}]})");
  EXPECT_EQ(js(noname).at("error"), "invalid_gateway");
  EXPECT_EQ(read(data("gateway.toml")), before);

  // A file that cannot be replaced: 500, the running gateway already changed, the file whole.
  std::filesystem::remove(data("gateway.toml"));
  // A directory in the file's place makes the replacement fail even for a process with full
  // rights, which changing the file mode would not do for root.
  std::filesystem::create_directory(data("gateway.toml"));
  auto failed = as(ca, verb::put, "/api/gateway", "{}");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(js(failed).at("error"), "write_failed");
  EXPECT_EQ(js(as(ca, verb::get, "/api/gateway")).at("config").at("pool"), json::array());
}

// Builds the settings up over several saves, each resting on the one before, then checks that
// secrets stay out of the answer, remain in the file and survive a save that does not name them.
TEST_F(SettingsRoutes, AlertSettingsKeepSecretsAndMerge) {
  EXPECT_EQ(as("", verb::get, "/api/config/alerts").body,
            R"({"email":null,"has_slack_webhook":false,"has_webhook_url":false})");
  EXPECT_EQ(as("", verb::post, "/api/alerts/test").body,
            R"({"detail":"no alert channel configured","ok":false})");
  // With no config.toml to edit, the result is not a valid configuration: the save is refused and
  // must not leave a new file behind.
  auto nofile = as("", verb::put, "/api/config/alerts", "{}");
  EXPECT_EQ(nofile.status, 400u);
  EXPECT_EQ(js(nofile).at("detail").get<std::string>().rfind("invalid config after edit: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(data("config.toml")));

  // The "# top" line is there to show later that the edits keep the file's comment. The mode is
  // loosened to 0644 first, so that 0600 after the save can come from nothing but the save.
  write(data("config.toml"), "# top\n" + config::testing::config_doc());
  ::chmod(data("config.toml").c_str(), 0644);
  ASSERT_EQ(as("", verb::put, "/api/config/alerts", R"({"webhook_url":"http://h/x"})").status, 200u)
      << read(data("config.toml"));
  // Any secret in [alerts] makes the file owner-only, not only an SMTP password.
  EXPECT_EQ(mode(data("config.toml")), 0600u);
  // Stores a password, a Slack address and a header value beside the webhook_url saved before, so
  // the next save has something of each kind to keep.
  const std::string email =
      R"({"email":{"from":"q@x","to":["o@x"],"smtp_host":"127.0.0.1","smtp_port":25,"smtp_pass":"pw1"},)"
      R"("slack_webhook":"http://127.0.0.1:1/hook","webhook_headers":{"x-k":"hv"}})";
  ASSERT_EQ(as("", verb::put, "/api/config/alerts", email).status, 200u);
  // Here slack_webhook is null and the e-mail block has no password. Both count as "keep what is
  // stored", while the sender, host and port (25 to 26) are replaced.
  ASSERT_EQ(
      as("", verb::put, "/api/config/alerts",
         R"({"slack_webhook":null,"email":{"from":"q2@x","to":["o@x"],"smtp_host":"h","smtp_port":26}})")
          .status,
      200u);
  auto got = as("", verb::get, "/api/config/alerts");
  EXPECT_EQ(got.body,
            R"({"email":{"from":"q2@x","has_smtp_pass":true,"smtp_host":"h","smtp_port":26,)"
            R"("smtp_user":null,"to":["o@x"]},"has_slack_webhook":true,"has_webhook_url":true})");
  // Searches the whole answer for fragments of the stored secrets, so one leaking under an
  // unexpected key would be caught too.
  for (const char* secret : {"pw1", "/hook", "http://h/x", "hv"}) {
    EXPECT_EQ(got.body.find(secret), std::string::npos) << secret;
  }
  auto doc = tomllib(data("config.toml"));
  ASSERT_TRUE(doc.is_object());
  // Read from the file itself, because the route would show no more than has_smtp_pass.
  EXPECT_EQ(doc.at("alerts").at("email").at("smtp_pass"), "pw1");
  EXPECT_EQ(doc.at("alerts").at("webhook_headers").at("x-k"), "hv");
  EXPECT_EQ(read(data("config.toml")).rfind("# top\n", 0), 0u);

  const std::string before = read(data("config.toml"));
  // The first body has no smtp_port, and the second has 70000, above the 65535 that a port can
  // hold. Both must be refused without a write.
  for (const char* b : {R"({"email":{"from":"a","to":[],"smtp_host":"h"}})",
                        R"({"email":{"from":"a","to":[],"smtp_host":"h","smtp_port":70000}})"}) {
    auto a = as("", verb::put, "/api/config/alerts", b);
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(js(a).at("error"), "invalid_alerts");
  }
  EXPECT_EQ(read(data("config.toml")), before);
  // The users are added this late because the requests above are sent without a cookie. A member
  // may neither save nor send a test, while a viewer may still read the settings.
  const auto member = add_user("mem", auth::Role::kMember);
  const auto viewer = add_user("view", auth::Role::kViewer);
  EXPECT_EQ(as(cookie_for(member), verb::put, "/api/config/alerts", "{}").body,
            "forbidden: requires admin role");
  EXPECT_EQ(as(cookie_for(member), verb::post, "/api/alerts/test").body,
            "forbidden: requires admin role");
  EXPECT_EQ(as(cookie_for(viewer), verb::get, "/api/config/alerts").status, 200u);
}

// Slack and e-mail are both configured, with the e-mail pointing at port 1. The receiver's log and
// the Slack wording of the errors show which channel was picked.
TEST_F(SettingsRoutes, TestAlertGoesThroughSlackOnce) {
  if (!std::filesystem::exists(alerts::testing::kPython)) GTEST_SKIP() << "no python3";
  const auto port = http::testing::free_port();
  http::testing::TempDir logs;
  const auto log = logs.path() / "requests.jsonl";
  alerts::testing::PythonPeer peer(alerts::testing::kHttpPeer,
                                   {std::to_string(port), log.string()});
  // The peer is a separate process, so the test waits until its port answers before sending
  // anything.
  ASSERT_TRUE(http::testing::wait_for_port(port));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string path;
    bool ok;
    std::string detail_prefix;
  };
  // The peer answers with the status named in the path, which gives one success, one permanent and
  // one retryable failure.
  const std::vector<Case> cases = {
      {"/status/200", true, "alert delivered"},
      {"/status/404", false, "permanent transport error: slack 404"},
      {"/status/503", false, "retryable transport error: slack 503"},
  };
  // The log grows across the rows, so after row n it must hold exactly n records; a retry after
  // the 503 would show as one too many.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    // Rewritten for each row with the router left running, which works because the route loads the
    // file on each request.
    write(data("config.toml"),
          config::testing::config_doc() + "[alerts]\nslack_webhook = \"" + base + c.path +
              "\"\n[alerts.email]\nfrom = \"a@x\"\nto = [\"b@x\"]\nsmtp_host = \"127.0.0.1\"\n"
              "smtp_port = 1\n");
    auto a = js(as("", verb::post, "/api/alerts/test"));
    EXPECT_EQ(a.at("ok"), c.ok) << a;
    EXPECT_EQ(a.at("detail").get<std::string>().rfind(c.detail_prefix, 0), 0u) << a;
    // The webhook address is itself a secret and must not appear in the error text.
    EXPECT_EQ(a.at("detail").get<std::string>().find(base), std::string::npos);
    ++sent;
    auto recs = alerts::testing::read_records(log);
    ASSERT_EQ(recs.size(), sent);  // one attempt, no retry
    auto payload = json::parse(recs.back().at("body").get<std::string>());
    EXPECT_EQ(payload.at("attachments")[0].at("text"), "Quillbeck test alert");
    EXPECT_EQ(payload.at("attachments")[0].at("color"), "#2eb886");
  }
  // No Slack here, and an empty recipient list: the configuration loads, and the refusal comes
  // when the transport is made, before a connection is tried.
  write(data("config.toml"),
        config::testing::config_doc() +
            "[alerts.email]\nfrom = \"a@x\"\nto = []\nsmtp_host = \"127.0.0.1\"\nsmtp_port = 1\n");
  EXPECT_EQ(
      as("", verb::post, "/api/alerts/test").body,
      R"({"detail":"invalid email config: email transport requires at least one recipient","ok":false})");
}

// The generic webhook is configured next to e-mail, and the answer must still come from the e-mail
// transport.
TEST_F(SettingsRoutes, TestAlertTriesEmailWhenNoSlack) {
  if (!std::filesystem::exists(alerts::testing::kPython)) GTEST_SKIP() << "no python3";
  const auto port = http::testing::free_port();
  http::testing::TempDir logs;
  const auto log = logs.path() / "mail.jsonl";
  alerts::testing::PythonPeer relay(alerts::testing::kSmtpPeer,
                                    {std::to_string(port), log.string(), "", "", "u", "p"});
  ASSERT_TRUE(http::testing::wait_for_port(port));
  write(data("config.toml"), config::testing::config_doc() +
                                 "[alerts]\nwebhook_url = \"http://127.0.0.1:1/never\"\n"
                                 "[alerts.email]\nfrom = \"q@example.com\"\n"
                                 "to = [\"ops@example.com\"]\nsmtp_host = \"127.0.0.1\"\n"
                                 "smtp_port = " +
                                 std::to_string(port) + "\n");
  // The relay offers no STARTTLS, which the e-mail transport requires: the one attempt fails
  // with the transport's text, and the generic webhook is never tried instead.
  auto a = js(as("", verb::post, "/api/alerts/test"));
  EXPECT_EQ(a.at("ok"), false);
  EXPECT_EQ(a.at("detail"), "retryable transport error: smtp send: STARTTLS not supported.");
  // The log being empty shows that no message was handed over without encryption.
  EXPECT_TRUE(alerts::testing::read_records(log).empty());
}

// Runs the same request twice against one TLS relay. Between the two calls just the CA file
// changes, so the difference in outcome comes from the certificate check.
TEST_F(SettingsRoutes, TestAlertMailedOnceOverStartTls) {
  if (!std::filesystem::exists(alerts::testing::kPython)) GTEST_SKIP() << "no python3";
  http::testing::TempDir dir;
  auto cert = http::testing::make_test_cert(dir.path());
  ASSERT_TRUE(cert);
  const auto port = http::testing::free_port();
  const auto log = dir.path() / "mail.jsonl";
  alerts::testing::PythonPeer relay(
      alerts::testing::kSmtpPeer,
      {std::to_string(port), log.string(), cert->cert.string(), cert->key.string(), "u", "pw-9"});
  ASSERT_TRUE(http::testing::wait_for_port(port));
  write(data("config.toml"), config::testing::config_doc() +
                                 "[alerts.email]\nfrom = \"Quillbeck <q@example.com>\"\n"
                                 "to = [\"ops@example.com\"]\nsmtp_host = \"localhost\"\n"
                                 "smtp_user = \"u\"\nsmtp_pass = \"pw-9\"\nsmtp_port = " +
                                 std::to_string(port) + "\n");

  // The relay's certificate is not trusted by the system: refused before anything is sent.
  auto refused = js(as("", verb::post, "/api/alerts/test"));
  EXPECT_EQ(refused.at("ok"), false);
  EXPECT_EQ(refused.at("detail").get<std::string>().rfind("retryable transport error: smtp send: ",
                                                          0),
            0u)
      << refused;
  // The error text must not repeat the SMTP password.
  EXPECT_EQ(refused.dump().find("pw-9"), std::string::npos);
  EXPECT_TRUE(alerts::testing::read_records(log).empty());

  state_->alert_ca_file = std::make_shared<const std::filesystem::path>(cert->cert);
  // The mounted handlers hold their own copies of the state, so setting the CA file has no effect
  // until the router is built again.
  router_ = server::build_router(*state_);
  EXPECT_EQ(as("", verb::post, "/api/alerts/test").body,
            R"({"detail":"alert delivered","ok":true})");
  auto mails = alerts::testing::read_records(log);
  // The refused attempt left no record, so this single mail belongs to the second request.
  ASSERT_EQ(mails.size(), 1u);  // one attempt
  const auto& m = mails[0];
  EXPECT_EQ(m.at("tls"), true);
  EXPECT_EQ(m.at("login"), "u");
  EXPECT_EQ(m.at("mail_from"), "q@example.com");
  EXPECT_EQ(m.at("rcpt_tos"), json::array({"ops@example.com"}));
  EXPECT_EQ(m.at("subject"), "[Quillbeck:Info] Kill Switch Toggled");
  const std::string body = m.at("body");
  // The time differs on each run, so the first line is checked by its prefix and the rest is
  // compared exactly from the first line break on.
  ASSERT_EQ(body.rfind("ts: ", 0), 0u) << body;
  EXPECT_EQ(body.substr(body.find('\n') + 1),
            "kind: Kill Switch Toggled\nseverity: Info\nagent_id: (test)\n"
            "message: Quillbeck test alert\npayload: {\n  \"agent_id\": \"(test)\",\n"
            "  \"message\": \"Quillbeck test alert\"\n}\n");
}

// Saves labels over an existing file and reads them back two ways, through Python's TOML parser
// and through the route.
TEST_F(SettingsRoutes, LabelsKeepTheLeadingComments) {
  EXPECT_EQ(as("", verb::get, "/api/labels").body, R"({"rows":{}})");
  // The comment block at the top has to survive the save. The "old" entry and the comment after it
  // belong to the replaced table and must go.
  write(data("labels.toml"), "# one\n# two\n\nold = \"x\"\n# later\n");
  ASSERT_EQ(as("", verb::put, "/api/labels", R"({"a b":"A","":"E","/usr/bin/x":"X"})").body,
            R"({"ok":true})");
  const std::string text = read(data("labels.toml"));
  EXPECT_EQ(text.rfind("# one\n# two\n\n", 0), 0u) << text;
  EXPECT_EQ(text.find("later"), std::string::npos);
  // A key with a space, an empty key and a path have to be quoted in TOML; an independent parser
  // confirms that they were written correctly.
  EXPECT_EQ(tomllib(data("labels.toml")), (json{{"a b", "A"}, {"", "E"}, {"/usr/bin/x", "X"}}));
  EXPECT_EQ(js(as("", verb::get, "/api/labels")).at("rows"),
            (json{{"a b", "A"}, {"", "E"}, {"/usr/bin/x", "X"}}));
  // A number, a null and an array at the top are each refused, and the comparison after the loop
  // shows that the file kept its text.
  for (const char* b : {R"({"a":1})", R"({"a":null})", R"(["a"])"}) {
    auto a = as("", verb::put, "/api/labels", b);
    EXPECT_EQ(a.status, 400u) << b;
    EXPECT_EQ(js(a).at("error"), "invalid_labels");
  }
  EXPECT_EQ(read(data("labels.toml")), text);
  const auto viewer = add_user("view", auth::Role::kViewer);
  EXPECT_EQ(as(cookie_for(viewer), verb::put, "/api/labels", "{}").body,
            "forbidden: requires member or admin role");
  // This is valid TOML, but its value is not a string, so the route shows an empty table and no
  // error.
  write(data("labels.toml"), "a = 1\n");
  EXPECT_EQ(as(cookie_for(viewer), verb::get, "/api/labels").body, R"({"rows":{}})");
}

// Inserts 52 detections, two more than the route returns, with the minute rising from 00 to 51, so
// the newest is d51 and the two oldest fall away.
TEST_F(SettingsRoutes, AnomalyAndRateLimitListings) {
  EXPECT_EQ(as("", verb::get, "/api/anomalies").body, "[]");
  for (int i = 0; i < 52; ++i) {
    char ts[64];
    std::snprintf(ts, sizeof ts, "2026-01-01T00:%02d:00+00:00", i);
    store::testing::exec_ok(
        *db_.pool,
        std::string("INSERT INTO anomaly_detections (id, ts, agent_id, kind, severity, "
                    "observed_cents, baseline_mean_cents, z_score, message) VALUES ('d") +
            std::to_string(i) + "', '" + ts +
            "', 'a', 'event_cost', 'warning', 500, 100, 4.5, 'high')");
  }
  auto rows = js(as("", verb::get, "/api/anomalies"));
  ASSERT_EQ(rows.size(), 50u);
  // Ordered as text, "d9" would come before "d51" from the top, so finding d51 first shows that
  // the time decides the order.
  EXPECT_EQ(rows[0].at("id"), "d51");
  // Compared as raw text because parsing into a sorted JSON object would hide the key order, which
  // is part of what is checked.
  const std::string first =
      R"([{"id":"d51","ts":"2026-01-01T00:51:00+00:00","agent_id":"a","kind":"event_cost",)"
      R"("severity":"warning","observed_cents":500,"baseline_mean_cents":100,"z_score":4.5,)"
      R"("message":"high"})";
  EXPECT_EQ(as("", verb::get, "/api/anomalies").body.substr(0, first.size()), first);

  EXPECT_EQ(as("", verb::get, "/api/ratelimits").body, R"({"rows":[]})");
  // One rule limits requests within a scope, the other limits tokens with no scope. The unset
  // limit is left out of its row, while a missing scope still appears as {}.
  write(data("ratelimits.toml"),
        "[[ratelimit]]\nid = \"r1\"\nwindow_secs = 60\nmax_requests = 5\n"
        "[ratelimit.scope]\nagent_id = \"a\"\n"
        "[[ratelimit]]\nid = \"r2\"\nwindow_secs = 60\nmax_tokens = 9\n");
  EXPECT_EQ(as("", verb::get, "/api/ratelimits").body,
            R"({"rows":[{"id":"r1","max_requests":5,"scope":{"agent_id":"a"},"window_secs":60},)"
            R"({"id":"r2","max_tokens":9,"scope":{},"window_secs":60}]})");
  // A window of 0 seconds makes the rules file fail to load, and the route answers with no rows.
  write(data("ratelimits.toml"), "[[ratelimit]]\nid = \"r1\"\nwindow_secs = 0\nmax_requests = 5\n");
  EXPECT_EQ(as("", verb::get, "/api/ratelimits").body, R"({"rows":[]})");
}

}  // namespace
}  // namespace quillbeck::panel::testing
