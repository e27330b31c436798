#pragma once
// GET /api/events: the live-event WebSocket. Each connection fixes, when its upgrade arrives, the
// viewer's team scope and the agent-to-team assignments, subscribes to the live-event broadcast
// once upgraded, and writes every visible event as one compact JSON text frame. It reads nothing
// from the browser. A connection that falls more than 1024 events behind (the broadcast's
// capacity), whose channel closes, or whose send fails, ends without a Close frame.
//
// Before the upgrade, a request whose Origin header names another origin than the panel's own
// (its Host, or the same port under another loopback name) is refused 403: a WebSocket handshake
// is not bound by the browser's same-origin rule.
#include <optional>
#include <string_view>
#include <vector>

#include "events/panel_event.hpp"
#include "http/handler.hpp"
#include "http/websocket.hpp"
#include "panel/state.hpp"

namespace quillbeck::panel::ws {

using TeamScope = std::optional<std::vector<std::int64_t>>;  // nullopt: unrestricted

// How many events one connection may fall behind before it is ended.
inline constexpr std::size_t kMaxLag = events::PanelEventSender::kCapacity;

http::Task<http::Response> ws_handler(AppState state, http::Request& req);

// The per-connection loop; returns when the connection ends.
http::Task<void> serve_ws(http::WebSocket socket, events::PanelEventReceiver rx, TeamScope scope,
                          events::AgentTeamMap assignments);

// The Origin header, when present, is the panel's own for the request's Host
// (http::is_own_origin). Absent Origin: true.
bool same_origin(std::optional<std::string_view> origin, std::string_view host);

}  // namespace quillbeck::panel::ws
