#pragma once
// The alert transports the `[alerts]` settings ask for, in the dispatcher's order: Slack when
// `slack_webhook` is set, e-mail when `[alerts.email]` is present, webhook when `webhook_url` is
// set (with `webhook_headers` or none). An e-mail section without recipients is skipped with the
// WARN line "alerts: invalid email config, skipping email transport error=..."; an HTTP client
// that cannot be created is an error, which ends start-up.
#include <string>

#include "alerts/dispatcher.hpp"
#include "alerts/email.hpp"
#include "alerts/http_post.hpp"
#include "config/schema.hpp"

namespace quillbeck::alerts {

struct TransportOptions {
  HttpTransportOptions http;
  SmtpOptions smtp;
};

[[nodiscard]] core::Result<AlertDispatcher::TransportList, std::string> build_transports(
    const config::AlertsConfig& settings, boost::asio::any_io_executor executor,
    store::BlockingPool& blocking, const TransportOptions& options = {});

}  // namespace quillbeck::alerts
