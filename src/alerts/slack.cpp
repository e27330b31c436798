/*
 * Renders an alert as Slack attachment JSON and hands it to an HTTP poster for a single POST. make
 * creates the poster first, so a transport it returns already has its client. deliver passes
 * secrets_, which holds the webhook address, along with each request.
 */
#include "alerts/slack.hpp"

namespace quillbeck::alerts {
namespace {

const char* color_for(Severity s) {
  switch (s) {
    case Severity::kInfo:
      return "#2eb886";
    case Severity::kWarning:
      return "#daa038";
    case Severity::kCritical:
      return "#d11212";
  }
  // Reached only for a value outside the three enumerators, which then gets the same colour as
  // kInfo.
  return "#2eb886";
}

}  // namespace

core::Result<std::shared_ptr<SlackTransport>, std::string> SlackTransport::make(
    std::string webhook_url, boost::asio::any_io_executor executor, HttpTransportOptions options) {
  auto poster = HttpPoster::make(std::move(executor), options);
  if (!poster) return core::Err(std::move(poster).error());
  return std::make_shared<SlackTransport>(std::move(webhook_url), std::move(*poster));
}

nlohmann::json SlackTransport::render_payload(const Alert& alert) {
  nlohmann::json field = {
      {"short", true}, {"title", "agent"}, {"value", alert.agent_id().value_or("?")}};
  // json::array is spelled out because a one-element brace list can be read as the element itself,
  // while Slack expects arrays here.
  nlohmann::json attachment = {{"color", color_for(alert.severity)},
                               {"fields", nlohmann::json::array({std::move(field)})},
                               {"text", alert.message().value_or("(no message)")},
                               {"title", "Quillbeck \u2014 " + std::string(kind_title(alert.kind))},
                               {"ts", core::to_unix_seconds(alert.ts)}};
  return {{"attachments", nlohmann::json::array({std::move(attachment)})}};
}

boost::asio::awaitable<DeliveryResult> SlackTransport::deliver(const Alert& alert) const {
  std::string body;
  try {
    // dump throws on text that is not valid UTF-8; the catch turns that into a failed delivery,
    // before anything is sent.
    body = render_payload(alert).dump();
  } catch (const nlohmann::json::exception&) {
    co_return core::Err(TransportError::retryable("slack send: the message is not valid UTF-8"));
  }
  static const HeaderList kNoHeaders;
  co_return co_await poster_.post("slack", url_, kNoHeaders, std::move(body), secrets_);
}

}  // namespace quillbeck::alerts
