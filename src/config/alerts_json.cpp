/*
 * Turns a JSON object into an AlertsConfig, with the e-mail part read as a nested record.
 */
#include "config/alerts_json.hpp"

namespace quillbeck::config {
namespace {

core::Result<EmailAlertConfig, core::JsonReadError> email_from_json(const nlohmann::json& v,
                                                                    std::string_view path) {
  return read_email_alert<core::JsonRecordReader>(v, std::string(path));
}

}  // namespace

core::Result<AlertsConfig, core::JsonReadError> alerts_from_json(const nlohmann::json& value) {
  core::JsonRecordReader r(value, "", {"slack_webhook", "email", "webhook_url", "webhook_headers"});
  AlertsConfig c;
  r.opt("slack_webhook", c.slack_webhook);
  // A null email is skipped here, so email_from_json never sees null and c.email stays unset.
  if (const auto* email = r.find("email"); email != nullptr && !email->is_null()) {
    r.opt("email", c.email, email_from_json);
  }
  r.opt("webhook_url", c.webhook_url);
  r.opt("webhook_headers", c.webhook_headers);
  // The results of the opt calls are not checked, so a field error surfaces here.
  return r.finish(std::move(c));
}

}  // namespace quillbeck::config
