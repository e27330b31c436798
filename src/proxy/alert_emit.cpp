/*
 * Assembles alert payloads and hands them to the dispatcher, and formats the cap lists and panel
 * links used in alerts and refusals. A payload is filled in two steps, the fixed members and then
 * the caller's details, and that order decides who wins on a shared key. The formatting helpers
 * keep no state and depend on their arguments alone.
 */
#include "proxy/alert_emit.hpp"

#include <boost/asio/ip/address.hpp>

#include "core/time.hpp"

namespace quillbeck::proxy {

void fire_alert(const std::shared_ptr<alerts::AlertDispatcher>& dispatcher,
                alerts::AlertKind kind, alerts::Severity severity, std::string_view agent_id,
                std::string message, const nlohmann::json& details) {
  if (!dispatcher) return;
  alerts::Alert alert;
  alert.ts = core::now_utc();
  alert.kind = kind;
  alert.severity = severity;
  alert.payload = nlohmann::json::object();
  alert.payload["agent_id"] = agent_id;
  alert.payload["message"] = std::move(message);
  if (details.is_object()) {
    for (const auto& [k, v] : details.items()) {
      // A detail called "message" or "agent_id" is dropped here, because those keys were set
      // above.
      if (!alert.payload.contains(k)) alert.payload[k] = v;
    }
  }
  // A dropped alert (too many deliveries in flight) is logged and counted by the dispatcher.
  (void)dispatcher->spawn_dispatch(std::move(alert));
}

std::string caps_list_text(const std::vector<core::CapId>& caps) {
  std::string out = "[";
  for (std::size_t i = 0; i < caps.size(); ++i) {
    // The separator goes in front of each id but the first, so an empty list gives [] and a single
    // id has no comma.
    if (i > 0) out += ", ";
    out += '"';
    out += caps[i].as_str();
    out += '"';
  }
  out += ']';
  return out;
}

nlohmann::json caps_json(const std::vector<core::CapId>& caps) {
  // Starting from an explicit array makes an empty list serialize as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : caps) out.push_back(std::string(c.as_str()));
  return out;
}

std::string panel_base_url(std::string_view bind, std::uint16_t port) {
  std::string host = "127.0.0.1";
  boost::system::error_code ec;
  // The error_code overload reports unparsable text instead of throwing, which lets the last
  // branch handle it.
  auto addr = boost::asio::ip::make_address(std::string(bind), ec);
  if (!ec) {
    if (!addr.is_unspecified() && !addr.is_loopback()) {
      host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    }
  } else if (!bind.empty()) {
    // The wiring refuses binds that are not IP addresses; keep whatever was configured.
    host = std::string(bind);
  }
  return "http://" + host + ":" + std::to_string(port);
}

std::string appeal_url(std::string_view panel_base, const core::CapId& cap) {
  std::string out(panel_base);
  out += "/#caps/";
  out += cap.as_str();
  return out;
}

}  // namespace quillbeck::proxy
