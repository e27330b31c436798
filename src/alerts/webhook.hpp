#pragma once
// WebhookTransport: posts the alert's JSON form to a URL with the configured extra headers.
//
// The configured header values are treated as secrets: they appear in no error text.
// Immutable; safe for concurrent `deliver` calls.
#include <map>
#include <memory>
#include <string>

#include "alerts/http_post.hpp"
#include "alerts/transport.hpp"

namespace quillbeck::alerts {

class WebhookTransport final : public Transport {
 public:
  // Never refuses the URL or the headers (an invalid one fails every attempt); fails only when
  // the HTTP client cannot be created.
  static core::Result<std::shared_ptr<WebhookTransport>, std::string> make(
      std::string url, std::map<std::string, std::string> headers,
      boost::asio::any_io_executor executor, HttpTransportOptions options = {});

  std::string_view name() const noexcept override { return "webhook"; }
  boost::asio::awaitable<DeliveryResult> deliver(const Alert& alert) const override;

  WebhookTransport(std::string url, const std::map<std::string, std::string>& headers,
                   HttpPoster poster);

 private:
  std::string url_;
  HeaderList headers_;  // in the map's order
  HttpPoster poster_;
  std::vector<std::string> secrets_;
};

}  // namespace quillbeck::alerts
