#pragma once
// How the proxy raises an alert, and the texts its alerts and answers share: the list of cap ids
// in alert messages and the panel link of a cap.
//
// fire_alert hands the alert to the dispatcher's own task and returns at once: the request never
// waits for delivery and a delivery failure never reaches it. Safe from any thread.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "alerts/alert.hpp"
#include "alerts/dispatcher.hpp"
#include "core/ids.hpp"

namespace quillbeck::proxy {

// The payload holds `agent_id` and `message`, then every member of `details` (when an object)
// whose key is not already there. A null dispatcher drops the alert.
void fire_alert(const std::shared_ptr<alerts::AlertDispatcher>& dispatcher,
                alerts::AlertKind kind, alerts::Severity severity, std::string_view agent_id,
                std::string message, const nlohmann::json& details);

// ["a", "b"]: each id in double quotes, separated by ", ", in brackets.
std::string caps_list_text(const std::vector<core::CapId>& caps);

// The cap ids as a JSON array of texts.
nlohmann::json caps_json(const std::vector<core::CapId>& caps);

// The panel's base address for links: "http://HOST:PORT" where HOST is 127.0.0.1 when `bind` is a
// wildcard or loopback address, else the bind address (an IPv6 literal in brackets).
std::string panel_base_url(std::string_view bind, std::uint16_t port);

// "{panel_base}/#caps/{cap}".
std::string appeal_url(std::string_view panel_base, const core::CapId& cap);

}  // namespace quillbeck::proxy
