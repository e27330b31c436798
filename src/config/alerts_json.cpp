#include "config/alerts_json.hpp"

namespace quillbeck::config {
namespace {

core::Result<EmailAlertConfig, core::JsonReadError> email_from_json(const nlohmann::json& v,
                                                                    std::string_view path) {
  core::JsonRecordReader r(v, std::string(path),
                           {"from", "to", "smtp_host", "smtp_port", "smtp_user", "smtp_pass"});
  EmailAlertConfig c;
  r.req("from", c.from);
  r.req("to", c.to);
  r.req("smtp_host", c.smtp_host);
  r.req("smtp_port", c.smtp_port);
  r.opt("smtp_user", c.smtp_user);
  r.opt("smtp_pass", c.smtp_pass);
  return r.finish(std::move(c));
}

}  // namespace

core::Result<AlertsConfig, core::JsonReadError> alerts_from_json(const nlohmann::json& value) {
  core::JsonRecordReader r(value, "", {"slack_webhook", "email", "webhook_url", "webhook_headers"});
  AlertsConfig c;
  r.opt("slack_webhook", c.slack_webhook);
  if (const auto* email = r.find("email"); email != nullptr && !email->is_null()) {
    r.opt("email", c.email, email_from_json);
  }
  r.opt("webhook_url", c.webhook_url);
  r.opt("webhook_headers", c.webhook_headers);
  return r.finish(std::move(c));
}

}  // namespace quillbeck::config
