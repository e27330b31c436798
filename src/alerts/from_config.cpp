/*
 * Turns the alert settings into a list of ready transports, going through Slack, e-mail and
 * webhook in turn. The HTTP transports are given the executor and the e-mail transport the
 * blocking pool. With none of the three set the list is empty, which is no error.
 */
#include "alerts/from_config.hpp"

#include "alerts/slack.hpp"
#include "alerts/webhook.hpp"
#include "core/log.hpp"

namespace quillbeck::alerts {

core::Result<AlertDispatcher::TransportList, std::string> build_transports(
    const config::AlertsConfig& settings, boost::asio::any_io_executor executor,
    store::BlockingPool& blocking, const TransportOptions& options) {
  AlertDispatcher::TransportList out;
  if (settings.slack_webhook) {
    auto slack = SlackTransport::make(*settings.slack_webhook, executor, options.http);
    if (!slack) return core::Err("create the Slack transport: " + slack.error());
    out.push_back(std::move(*slack));
  }
  if (settings.email) {
    auto email =
        EmailTransport::make(EmailConfig::from_settings(*settings.email), blocking, options.smtp);
    if (email) {
      out.push_back(std::move(*email));
    } else {
      core::logger("quillbeck_daemon::wire")
          ->warn("alerts: invalid email config, skipping email transport error={}",
                 email.error().to_string());
    }
  }
  if (settings.webhook_url) {
    auto webhook = WebhookTransport::make(
        *settings.webhook_url,
        settings.webhook_headers.value_or(std::map<std::string, std::string>{}), executor,
        options.http);
    // Returning here also drops the transports already in `out`, so the caller gets either a list
    // or a message.
    if (!webhook) return core::Err("create the webhook transport: " + webhook.error());
    out.push_back(std::move(*webhook));
  }
  return out;
}

}  // namespace quillbeck::alerts
