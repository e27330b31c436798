/*
 * Posts an alert's own JSON text with the configured headers. The constructor copies each header
 * value into secrets_, and deliver passes that list to the poster with every request; the URL is
 * not on it.
 */
#include "alerts/webhook.hpp"

namespace quillbeck::alerts {

core::Result<std::shared_ptr<WebhookTransport>, std::string> WebhookTransport::make(
    std::string url, std::map<std::string, std::string> headers,
    boost::asio::any_io_executor executor, HttpTransportOptions options) {
  auto poster = HttpPoster::make(std::move(executor), options);
  if (!poster) return core::Err(std::move(poster).error());
  return std::make_shared<WebhookTransport>(std::move(url), headers, std::move(*poster));
}

WebhookTransport::WebhookTransport(std::string url,
                                   const std::map<std::string, std::string>& headers,
                                   HttpPoster poster)
    : url_(std::move(url)), headers_(headers.begin(), headers.end()), poster_(std::move(poster)) {
  for (const auto& [name, value] : headers) secrets_.push_back(value);
}

boost::asio::awaitable<DeliveryResult> WebhookTransport::deliver(const Alert& alert) const {
  std::string body;
  try {
    // A JSON exception raised here becomes a delivery result instead of leaving the coroutine, and
    // the poster is not called.
    body = alert.to_json_text();
  } catch (const nlohmann::json::exception&) {
    co_return core::Err(
        TransportError::retryable("webhook send: the alert is not valid UTF-8 JSON"));
  }
  co_return co_await poster_.post("webhook", url_, headers_, std::move(body), secrets_);
}

}  // namespace quillbeck::alerts
