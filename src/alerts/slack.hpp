#pragma once
// SlackTransport: posts an alert as one attachment to a Slack incoming webhook.
//
// The webhook address is a secret: it appears in no error text. Immutable; safe for concurrent
// `deliver` calls.
#include <memory>
#include <string>

#include "alerts/http_post.hpp"
#include "alerts/transport.hpp"

namespace quillbeck::alerts {

class SlackTransport final : public Transport {
 public:
  // Never refuses the address (one that does not parse fails every attempt); fails only when
  // the HTTP client cannot be created.
  static core::Result<std::shared_ptr<SlackTransport>, std::string> make(
      std::string webhook_url, boost::asio::any_io_executor executor,
      HttpTransportOptions options = {});

  // {"attachments":[{"color":..,"fields":[{"short":true,"title":"agent","value":..}],
  //   "text":..,"title":"Quillbeck — <kind title>","ts":<unix seconds>}]}
  static nlohmann::json render_payload(const Alert& alert);

  std::string_view name() const noexcept override { return "slack"; }
  boost::asio::awaitable<DeliveryResult> deliver(const Alert& alert) const override;

  SlackTransport(std::string webhook_url, HttpPoster poster)
      : url_(std::move(webhook_url)), poster_(std::move(poster)), secrets_{url_} {}

 private:
  std::string url_;
  HttpPoster poster_;
  std::vector<std::string> secrets_;
};

}  // namespace quillbeck::alerts
