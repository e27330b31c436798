#pragma once
// EmailTransport: mails an alert through an SMTP relay with STARTTLS required.
//
// Each attempt parses the addresses (a bad one is Permanent "from: ..." / "to: ...", before any
// connection), then submits on the blocking pool with a fresh connection ("smtp setup: ..." and
// "smtp send: ..." are Retryable). It logs in only when both user and password are set; the
// password appears in no error text. The body is UTF-8 text sent quoted-printable.
//
// Immutable; safe for concurrent `deliver` calls. The blocking pool must outlive the transport.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alerts/smtp.hpp"
#include "alerts/transport.hpp"
#include "config/schema.hpp"
#include "store/blocking_pool.hpp"

namespace quillbeck::alerts {

struct EmailConfig {
  std::string from;             // "addr" or "Name <addr>"
  std::vector<std::string> to;  // recipient mailboxes, in order
  std::string smtp_host;        // relay host; also the name its certificate must match
  std::uint16_t smtp_port = 0;
  std::optional<std::string> smtp_user;
  std::optional<std::string> smtp_pass;  // secret

  // The `[alerts.email]` settings copied field by field.
  static EmailConfig from_settings(const config::EmailAlertConfig& c);
};

struct EmailConfigError {
  std::string to_string() const { return "email transport requires at least one recipient"; }
};

struct RenderedEmail {
  std::string subject;  // "[Quillbeck:Critical] Cap Blocked"
  std::string
      body;  // "ts: ...\nkind: ...\nseverity: ...\n[agent_id: ...\n][message: ...\n]payload: ...\n"
};

class EmailTransport final : public Transport {
 public:
  // Refuses a configuration without recipients; contacts nothing and parses no address.
  static core::Result<std::shared_ptr<EmailTransport>, EmailConfigError> make(
      EmailConfig config, store::BlockingPool& blocking, SmtpOptions options = {});

  static RenderedEmail render_for_test(const Alert& alert);

  std::string_view name() const noexcept override { return "email"; }
  boost::asio::awaitable<DeliveryResult> deliver(const Alert& alert) const override;

  const EmailConfig& config() const noexcept { return config_; }

  EmailTransport(EmailConfig config, store::BlockingPool& blocking, SmtpOptions options)
      : config_(std::move(config)), blocking_(&blocking), options_(std::move(options)) {}

 private:
  // The submission for one alert, or the Permanent failure of its addresses.
  core::Result<SmtpSubmission, TransportError> prepare(const Alert& alert) const;

  EmailConfig config_;
  store::BlockingPool* blocking_;
  SmtpOptions options_;
};

}  // namespace quillbeck::alerts
