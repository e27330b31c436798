// The Slack and webhook transports against a loopback HTTP receiver.
#include <gtest/gtest.h>

#include "alerts/slack.hpp"
#include "alerts/test_peers.hpp"
#include "alerts/webhook.hpp"
#include "store/test_support.hpp"

namespace quillbeck::alerts {
namespace http_transport_test {

using http::testing::IoThreads;
using testing::PythonPeer;

// Its last part is the word that error texts are searched for.
constexpr const char* kSecretPath = "/services/T000/B000/SECRETSECRET";

Alert sample() {
  Alert a;
  a.ts = *core::parse_rfc3339("2026-03-01T12:00:00Z");
  a.kind = AlertKind::kCapAlert;
  a.severity = Severity::kWarning;
  a.payload = {{"agent_id", "a1"}, {"message", "cap c1 at 80%"}};
  return a;
}

class HttpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = http::testing::free_port();
    peer_ = std::make_unique<PythonPeer>(
        testing::kHttpPeer, std::vector<std::string>{std::to_string(port_), log_path().string()});
    // A fatal failure in SetUp keeps the test body from running against a peer that did not come
    // up.
    ASSERT_TRUE(http::testing::wait_for_port(port_));
  }
  std::filesystem::path log_path() const { return dir_.path() / "requests.jsonl"; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  DeliveryResult deliver(const Transport& t) { return io_.run(t.deliver(sample())); }
  std::shared_ptr<SlackTransport> slack(std::string u, HttpTransportOptions o = {}) {
    return *SlackTransport::make(std::move(u), io_.executor(), o);
  }
  std::shared_ptr<WebhookTransport> webhook(std::string u,
                                            std::map<std::string, std::string> headers = {},
                                            HttpTransportOptions o = {}) {
    return *WebhookTransport::make(std::move(u), std::move(headers), io_.executor(), o);
  }

  // Declared before peer_, so the directory with the request log is destroyed only after the peer
  // object.
  http::testing::TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<PythonPeer> peer_;
  IoThreads io_;
};

TEST_F(HttpTransportTest, SlackPostsTheAttachmentAsJson) {
  auto r = deliver(*slack(url("/status/200")));
  ASSERT_TRUE(r) << r.error().text;
  auto recs = testing::read_records(log_path());
  ASSERT_EQ(recs.size(), 1u);
  // The body is compared as text, so a change in key order or spacing would show.
  EXPECT_EQ(recs[0]["body"], SlackTransport::render_payload(sample()).dump());
  std::vector<std::string> types;
  for (const auto& h : recs[0]["headers"]) {
    if (h[0] == "content-type") types.push_back(h[1]);
  }
  // Every content-type header is collected, to show that there is exactly one.
  EXPECT_EQ(types, std::vector<std::string>{"application/json"});
}

TEST_F(HttpTransportTest, AnswersAreClassifiedByStatus) {
  struct Case {
    bool use_slack;
    const char* path;
    bool retryable;
    std::string text;
  };
  // 408 and 429 are the 4xx codes that allow another attempt. A redirect is not followed and
  // counts as final; no body text follows, so the message ends in the blank after the reason. In
  // the last case each EF BF BD is a U+FFFD put in place of invalid UTF-8.
  const Case cases[] = {
      {true, "/status/404", false, "slack 404 Not Found no_team"},
      {true, "/status/429", true, "slack 429 Too Many Requests body-429"},
      {true, "/status/503", true, "slack 503 Service Unavailable body-503"},
      {false, "/status/401", false, "webhook 401 Unauthorized body-401"},
      {false, "/status/408", true, "webhook 408 Request Timeout body-408"},
      {false, "/redirect", false, "webhook 302 Found "},
      {false, "/binary", false, "webhook 400 Bad Request bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = c.use_slack ? deliver(*slack(url(c.path))) : deliver(*webhook(url(c.path)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().is_retryable(), c.retryable);
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST_F(HttpTransportTest, AHugeErrorBodyIsCut) {
  auto r = deliver(*webhook(url("/huge")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_retryable());
  const std::string head = "webhook 500 Internal Server Error ";
  // The whole text is compared: kMaxErrorBody is 65,536, so one 'x' more or less fails.
  EXPECT_EQ(r.error().text, head + std::string(kMaxErrorBody, 'x'));
}

TEST_F(HttpTransportTest, NoAnswerIsRetryableAndNeverNamesTheSlackAddress) {
  HttpTransportOptions quick;
  quick.timeout = std::chrono::milliseconds(300);
  const std::string closed = "http://127.0.0.1:" + std::to_string(http::testing::free_port());
  struct Case {
    std::string url;
    HttpTransportOptions options;
    std::string prefix;
  };
  // Four ways to get no answer: the 300 ms timeout, a port with no listener, TLS spoken to a plain
  // HTTP peer and a URL that cannot be parsed. The first one carries the secret in its query,
  // because its path has to select the slow answer.
  const Case cases[] = {
      {url("/slow") + "?" + kSecretPath, quick, "slack send: request timed out"},
      {closed + kSecretPath, {}, "slack send: connect failed"},
      {"https://127.0.0.1:" + std::to_string(port_) + kSecretPath, {}, "slack send: TLS"},
      {std::string("http://[::zz]") + kSecretPath, {}, "slack send: invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = deliver(*slack(c.url, c.options));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_retryable());
    // Only the start is compared, as the rest of the message may depend on the system.
    EXPECT_EQ(r.error().text.rfind(c.prefix, 0), 0u) << r.error().text;
    EXPECT_EQ(r.error().text.find("SECRETSECRET"), std::string::npos) << r.error().text;
  }
}

TEST_F(HttpTransportTest, WebhookSendsTheAlertWithItsHeadersAdded) {
  auto r = deliver(
      *webhook(url("/status/204"), {{"Content-Type", "text/plain"}, {"x-token", "tok-123"}}));
  ASSERT_TRUE(r) << r.error().text;
  auto recs = testing::read_records(log_path());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["body"], sample().to_json_text());
  std::vector<std::string> types;
  std::string token;
  for (const auto& h : recs[0]["headers"]) {
    // Header names are recorded in lower case, which is why the "Content-Type" given above is
    // matched here.
    if (h[0] == "content-type") types.push_back(h[1]);
    if (h[0] == "x-token") token = h[1];
  }
  // Both values arrive, the built-in one first, because post adds headers without replacing.
  EXPECT_EQ(types, (std::vector<std::string>{"application/json", "text/plain"}));
  EXPECT_EQ(token, "tok-123");
}

TEST_F(HttpTransportTest, HeaderValuesNeverShowInErrors) {
  auto echoed = deliver(*webhook(url("/echo"), {{"x-token", "tok-SECRET"}}));
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().text, "webhook 401 Unauthorized token [redacted]");
  // The control character makes the request impossible to build, so it fails before anything is
  // sent.
  auto bad = deliver(*webhook(url("/status/200"), {{"x-token", "tok-SECRET\x01"}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_retryable());
  EXPECT_EQ(bad.error().text.rfind("webhook send: ", 0), 0u);
  EXPECT_EQ(bad.error().text.find("SECRET"), std::string::npos) << bad.error().text;
  // The one record is from the /echo request.
  EXPECT_TRUE(testing::read_records(log_path()).size() == 1u);
}

}  // namespace http_transport_test
}  // namespace quillbeck::alerts
