/*
 * Turns a GET into a one-way event stream. ws_handler answers refusals as plain HTTP responses;
 * otherwise it returns an upgrade whose callback starts open_stream, which subscribes and passes
 * the receiver to serve_ws. That loop sends one event at a time, while drain_while_sending keeps
 * receiving into a backlog that the loop owns and empties first.
 */
#include "panel/ws.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <exception>
#include <string>

#include "http/browser_guard.hpp"
#include "panel/auth.hpp"
#include "panel/authz.hpp"

namespace quillbeck::panel::ws {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using events::PanelEvent;
using events::PanelRecvError;

// Takes events while a send is in progress, so that a connection whose browser stopped reading
// is noticed falling behind even while its send waits. True: the connection must end.
http::Task<bool> drain_while_sending(events::PanelEventReceiver& rx,
                                     std::deque<PanelEvent>& backlog) {
  for (;;) {
    auto r = co_await rx.recv();
    // kCancelled means the send finished first and stopped this drain, so the connection goes on.
    // Any other error ends it.
    if (!r) co_return r.error().kind != PanelRecvError::Kind::kCancelled;
    backlog.push_back(std::move(*r));
    // With a kMaxLag of 1024, the 1025th waiting event ends the connection.
    if (backlog.size() > kMaxLag) co_return true;
  }
}

// Subscribing happens only here, after the upgrade, so earlier events are not delivered. The
// coroutine owns its copies of the scope and assignments.
http::Task<void> open_stream(http::WebSocket socket, events::PanelEventSender events,
                             TeamScope scope, events::AgentTeamMap assignments) {
  auto rx = events.subscribe();
  co_await serve_ws(std::move(socket), std::move(rx), std::move(scope), std::move(assignments));
}

}  // namespace

bool same_origin(std::optional<std::string_view> origin, std::string_view host) {
  return !origin || http::is_own_origin(*origin, host);
}

http::Task<void> serve_ws(http::WebSocket socket, events::PanelEventReceiver rx, TeamScope scope,
                          events::AgentTeamMap assignments) {
  std::deque<PanelEvent> backlog;
  for (;;) {
    PanelEvent event;
    // Backlog events were received before anything still in rx, so taking them first keeps the
    // order.
    if (!backlog.empty()) {
      event = std::move(backlog.front());
      backlog.pop_front();
    } else {
      auto r = co_await rx.recv();
      if (!r) co_return;  // fell behind, closed or cancelled
      event = std::move(*r);
    }
    // Events are filtered when taken, not when drained, so hidden ones also count toward kMaxLag.
    if (!events::event_visible(scope, assignments, events::event_agent(event))) continue;
    std::string text;
    try {
      text = event.to_json_text();
    } catch (const std::exception&) {
      // An event that cannot be serialised is skipped and the stream continues.
      continue;
    }
    auto send = socket.send_text(text);
    auto drain = drain_while_sending(rx, backlog);
    // Whichever finishes first cancels the other. text and backlog outlive both, since the loop
    // waits here. Events drained meanwhile stay in backlog for the next turns.
    auto outcome = co_await (std::move(send) || std::move(drain));
    if (outcome.index() == 0) {
      if (!std::get<0>(outcome)) co_return;  // the peer went away
    } else {
      co_return;  // fell more than kMaxLag events behind while the send waited
    }
  }
}

http::Task<http::Response> ws_handler(AppState state, http::Request& req) {
  if (auto check = http::check_websocket_upgrade(req); !check) co_return std::move(check).error();
  std::optional<std::string_view> origin;
  // An absent header must stay nullopt, which same_origin accepts; a present one is compared with
  // the host.
  if (auto it = req.headers().find(http::bhttp::field::origin); it != req.headers().end()) {
    origin = it->value();
  }
  if (!same_origin(origin, req.header(http::bhttp::field::host))) {
    co_return http::Response::empty(http::bhttp::status::forbidden);
  }
  TeamScope scope = authz::spend_scope(auth_layers::session_user(req)).team_ids;
  events::AgentTeamMap assignments;
  if (auto rows = co_await state.teams.agent_assignments()) {
    for (auto& [agent, team] : *rows) assignments.emplace(agent, team);
  }
  // The callback runs after this handler has returned, so it captures its own sender, scope and
  // assignments instead of referring to state.
  auto events = state.events;
  co_return http::websocket_upgrade([events, scope = std::move(scope),
                                     assignments = std::move(assignments)](http::WebSocket socket) {
    return open_stream(std::move(socket), events, scope, assignments);
  });
}

}  // namespace quillbeck::panel::ws
