/*
 * Renders an alert as a plain-text mail and submits it over SMTP. deliver calls prepare, which
 * checks the configured addresses, renders the alert and builds the complete message, then hands
 * the finished submission to the blocking pool so that the network exchange does not hold up the
 * coroutine's thread. Address errors come back as permanent and SMTP errors as retryable, which
 * decides whether the dispatcher tries again.
 */
#include "alerts/email.hpp"

#include "alerts/email_message.hpp"
#include "core/uuid.hpp"

namespace quillbeck::alerts {

EmailConfig EmailConfig::from_settings(const config::EmailAlertConfig& c) {
  // The values are matched to the fields by position, so a change in the order of EmailConfig's
  // members has to be repeated here.
  return EmailConfig{c.from, c.to, c.smtp_host, c.smtp_port, c.smtp_user, c.smtp_pass};
}

core::Result<std::shared_ptr<EmailTransport>, EmailConfigError> EmailTransport::make(
    EmailConfig config, store::BlockingPool& blocking, SmtpOptions options) {
  if (config.to.empty()) return core::Err(EmailConfigError{});
  return std::make_shared<EmailTransport>(std::move(config), blocking, std::move(options));
}

RenderedEmail EmailTransport::render_for_test(const Alert& alert) {
  RenderedEmail out;
  out.subject = "[Quillbeck:" + std::string(severity_title(alert.severity)) + "] " +
                std::string(kind_title(alert.kind));
  std::string& b = out.body;
  b += "ts: " + alert.ts_text() + "\n";
  b += "kind: " + std::string(kind_title(alert.kind)) + "\n";
  b += "severity: " + std::string(severity_title(alert.severity)) + "\n";
  if (auto agent = alert.agent_id()) b += "agent_id: " + *agent + "\n";
  if (auto message = alert.message()) b += "message: " + *message + "\n";
  std::string payload;
  // dump throws on invalid UTF-8. The mail then goes out with an empty payload instead of failing.
  try {
    payload = alert.payload.dump(2);
  } catch (const nlohmann::json::exception&) {
    payload.clear();
  }
  b += "payload: " + payload + "\n";
  return out;
}

core::Result<SmtpSubmission, TransportError> EmailTransport::prepare(const Alert& alert) const {
  auto from = parse_mailbox(config_.from);
  if (!from) return core::Err(TransportError::permanent("from: " + from.error()));
  MessageParts parts;
  parts.from = std::move(*from);
  for (const auto& t : config_.to) {
    auto to = parse_mailbox(t);
    // One malformed recipient fails the whole mail before any connection is made, so the valid
    // ones receive nothing either.
    if (!to) return core::Err(TransportError::permanent("to: " + to.error()));
    parts.to.push_back(std::move(*to));
  }
  RenderedEmail rendered = render_for_test(alert);
  parts.subject = std::move(rendered.subject);
  parts.body = std::move(rendered.body);
  // This is the time of the attempt, while the alert's own time is in the body. prepare runs for
  // each attempt, so a retry carries a new date and a new message id.
  parts.date = core::now_utc();
  const auto& addr = parts.from.address;
  parts.message_id = core::new_uuid_v7().to_string() + addr.substr(addr.rfind('@'));

  SmtpSubmission s;
  s.host = config_.smtp_host;
  s.port = config_.smtp_port;
  s.user = config_.smtp_user;
  s.pass = config_.smtp_pass;
  s.mail_from = parts.from.address;
  for (const auto& m : parts.to) s.rcpt_to.push_back(m.address);
  s.message = build_message(parts);
  return s;
}

boost::asio::awaitable<DeliveryResult> EmailTransport::deliver(const Alert& alert) const {
  auto prepared = prepare(alert);
  if (!prepared) co_return core::Err(std::move(prepared).error());
  // The closure owns the submission and a copy of the options, so the worker does not reach into
  // this frame.
  auto submit = [s = std::move(*prepared), opts = options_] { return smtp_submit(s, opts); };
  auto op = blocking_->run(std::move(submit));
  auto sent = co_await std::move(op);
  if (sent) co_return core::Ok{};
  // The stage only selects the prefix of the error text; both kinds are retried.
  const bool setup = sent.error().stage == SmtpFailure::Stage::kSetup;
  co_return core::Err(TransportError::retryable((setup ? "smtp setup: " : "smtp send: ") +
                                                sent.error().to_string()));
}

}  // namespace quillbeck::alerts
