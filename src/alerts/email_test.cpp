// The e-mail transport against aiosmtpd relays on loopback: one with STARTTLS on a certificate
// made for this run, one without.
#include "alerts/email.hpp"

#include <gtest/gtest.h>

#include "alerts/test_peers.hpp"

namespace quillbeck::alerts {
namespace email_test {

using http::testing::IoThreads;
using testing::PythonPeer;

constexpr const char* kUser = "alice";
// Both passwords used in these tests contain SECRET, the word the failure test searches error
// texts for.
constexpr const char* kPass = "pw-SECRET-42";

// The 120 '=' signs take three characters each when sent, 360 in all, so the body needs several
// soft line breaks. The cent and sigma signs add bytes outside ASCII.
Alert sample() {
  Alert a;
  a.ts = *core::parse_rfc3339("2026-03-01T12:00:00.250Z");
  a.kind = AlertKind::kSpendAnomaly;
  a.severity = Severity::kWarning;
  a.payload = {{"agent_id", "a1"},
               {"message", "call cost 900\u00a2 is 4.2\u03c3 above agent's typical 100\u00a2"},
               {"note", std::string(120, '=') + " trailing "}};
  return a;
}

// A relay on loopback; with_tls gives it STARTTLS (required) and a login for kUser / kPass.
class Relay {
 public:
  explicit Relay(bool with_tls) : port_(http::testing::free_port()) {
    cert_ = http::testing::make_test_cert(dir_.path());
    std::vector<std::string> args{std::to_string(port_),
                                  log_path().string(),
                                  with_tls ? cert_->cert.string() : "",
                                  with_tls ? cert_->key.string() : "",
                                  kUser,
                                  kPass};
    peer_ = std::make_unique<PythonPeer>(testing::kSmtpPeer, args);
    // A constructor cannot hold a fatal assertion, so the outcome is kept for the test to assert
    // through ok().
    ok_ = cert_ && http::testing::wait_for_port(port_);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  std::string ca_file() const { return cert_->cert.string(); }
  std::filesystem::path log_path() const { return dir_.path() / "mail.jsonl"; }
  std::vector<nlohmann::json> mails() const { return testing::read_records(log_path()); }

 private:
  // Declared first, so it is destroyed last, after the peer that was given paths inside it.
  http::testing::TempDir dir_;
  std::uint16_t port_;
  std::optional<http::testing::TestCert> cert_;
  std::unique_ptr<PythonPeer> peer_;
  bool ok_ = false;
};

class EmailTest : public ::testing::Test {
 protected:
  EmailConfig config(const Relay& relay) const {
    EmailConfig c;
    c.from = "Quillbeck <alerts@example.com>";
    c.to = {"ops@example.com", "Second Ops <two@example.com>"};
    c.smtp_host = "localhost";
    c.smtp_port = relay.port();
    return c;
  }
  // Builds a new transport for each call. `c` needs a recipient, because the result is
  // dereferenced right after a non-fatal check; a fatal one needs a void function.
  DeliveryResult send(EmailConfig c, std::string ca_file) {
    SmtpOptions o;
    o.ca_file = std::move(ca_file);
    o.timeout = std::chrono::seconds(20);
    auto t = EmailTransport::make(std::move(c), blocking_, o);
    EXPECT_TRUE(t);
    // run hands back the finished result, so the temporary alert, which deliver takes by
    // reference, lives until the delivery is over.
    return io_.run((*t)->deliver(sample()));
  }

  // Declared before io_, so the I/O threads end first, while the pool still exists.
  store::BlockingPool blocking_{2};
  IoThreads io_;
};

TEST_F(EmailTest, SendsOverStartTlsWithTheRenderedSubjectAndBody) {
  Relay relay(true);
  ASSERT_TRUE(relay.ok());
  auto r = send(config(relay), relay.ca_file());
  ASSERT_TRUE(r) << r.error().text;
  auto mails = relay.mails();
  ASSERT_EQ(mails.size(), 1u);
  const auto& m = mails[0];
  const auto rendered = EmailTransport::render_for_test(sample());
  EXPECT_EQ(m["tls"], true);
  EXPECT_EQ(m["login"], nullptr);
  EXPECT_EQ(m["mail_from"], "alerts@example.com");
  // The envelope carries bare addresses, while the To header below keeps the display name and
  // reaches the relay's record unfolded into one line.
  EXPECT_EQ(m["rcpt_tos"], (nlohmann::json{"ops@example.com", "two@example.com"}));
  EXPECT_EQ(m["subject"], "[Quillbeck:Warning] Spend Anomaly");
  EXPECT_EQ(m["from"], "Quillbeck <alerts@example.com>");
  EXPECT_EQ(m["to"], "ops@example.com, Second Ops <two@example.com>");
  EXPECT_EQ(m["content_type"], "text/plain");
  EXPECT_EQ(m["charset"], "utf-8");
  EXPECT_EQ(m["cte"], "quoted-printable");
  // Equality here means that the quoted-printable encoding was undone without loss.
  EXPECT_EQ(m["body"], rendered.body);
}

TEST_F(EmailTest, LogsInOnlyWithBothUserAndPassword) {
  Relay relay(true);
  ASSERT_TRUE(relay.ok());
  struct Case {
    std::optional<std::string> user, pass;
    nlohmann::json login;
  };
  const Case cases[] = {
      {kUser, kPass, kUser}, {kUser, std::nullopt, nullptr}, {std::nullopt, kPass, nullptr}};
  // One relay serves all three cases and its log grows, so the count rises by one each time and
  // the last record is the new one.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    auto cfg = config(relay);
    cfg.smtp_user = c.user;
    cfg.smtp_pass = c.pass;
    auto r = send(cfg, relay.ca_file());
    ASSERT_TRUE(r) << r.error().text;
    auto mails = relay.mails();
    ASSERT_EQ(mails.size(), ++sent);
    EXPECT_EQ(mails.back()["login"], c.login);
  }
}

TEST_F(EmailTest, RelayFailuresAreRetryableAndNeverShowThePassword) {
  Relay tls(true);
  Relay plain(false);
  ASSERT_TRUE(tls.ok() && plain.ok());
  struct Case {
    const char* name;
    const Relay* relay;
    std::string pass;
    bool trust;
  };
  // Each case gets past the setup and fails in the exchange with the relay, hence one common
  // prefix. An empty CA file leaves the relay's own certificate untrusted.
  const Case cases[] = {
      {"wrong password", &tls, "wrong-SECRET", true},
      {"untrusted certificate", &tls, kPass, false},
      {"no STARTTLS offered", &plain, kPass, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(*c.relay);
    cfg.smtp_user = kUser;
    cfg.smtp_pass = c.pass;
    auto r = send(cfg, c.trust ? tls.ca_file() : "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_retryable());
    EXPECT_EQ(r.error().text.rfind("smtp send: ", 0), 0u) << r.error().text;
    EXPECT_EQ(r.error().text.find("SECRET"), std::string::npos) << r.error().text;
    // A refused delivery must leave no record at the relay.
    EXPECT_TRUE(c.relay->mails().empty());
  }
}

// The expected texts are compared whole, so the wording in parse_address is part of what this test
// fixes. "bad@" stands second to show that later recipients are parsed too, and "bad/host" is
// retryable because it fails in the relay setup, not in address parsing.
TEST_F(EmailTest, AddressAndRelaySettingErrors) {
  struct Case {
    const char* from;
    std::vector<std::string> to;
    const char* host;
    bool retryable;
    std::string text;
  };
  // Port 1 on loopback has no listener: a Permanent answer shows no connection was tried.
  const Case cases[] = {
      {"alerts", {"ops@example.com"}, "127.0.0.1", false, "from: missing separator"},
      {"alerts@example.com",
       {"ops@example.com", "bad@"},
       "127.0.0.1",
       false,
       "to: missing domain or user"},
      {"alerts@example.com",
       {"ops@example.com"},
       "bad/host",
       true,
       "smtp setup: invalid relay host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EmailConfig cfg{c.from, c.to, c.host, 1, std::nullopt, std::nullopt};
    auto r = send(cfg, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().is_retryable(), c.retryable);
    EXPECT_EQ(r.error().text, c.text);
  }
}

}  // namespace email_test
}  // namespace quillbeck::alerts
