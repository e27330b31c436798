/*
 * Reports and flips two kinds of stop switch: a global one owned by the policy engine and a
 * per-agent map in the shared panel state. A POST is decoded, its scope text picks the branch, the
 * caller's role or team is checked, the switch is changed, and after that a KillSwitchChanged
 * event is sent, so a refused or failed request announces nothing. The GET merges both sources
 * into one answer and makes no role check of its own.
 */
#include "panel/routes_kill_switch.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "http/json_body.hpp"
#include "panel/auth.hpp"
#include "panel/authz.hpp"
#include "panel/routes_body.hpp"
#include "panel/routes_query.hpp"

namespace quillbeck::panel::routes {

namespace {

using http::Request;
using http::Response;
using http::Task;
namespace bhttp = http::bhttp;

struct KillSwitchBody {
  std::string scope;
  bool on = false;
  std::string reason;
};

// Keys are checked in the order scope, on, reason, and the first bad one decides the error text.
// Other keys are ignored, and an absent reason becomes the empty text.
core::Result<KillSwitchBody, std::string> read_body(const nlohmann::json& v) {
  if (!v.is_object()) return core::Err{std::string("invalid type: expected struct KillSwitchBody")};
  KillSwitchBody b;
  auto scope = required_string(v, "scope");
  if (!scope) return core::Err{std::move(scope).error()};
  b.scope = std::move(*scope);
  auto on = required_bool(v, "on");
  if (!on) return core::Err{std::move(on).error()};
  b.on = *on;
  auto reason = optional_string(v, "reason");
  if (!reason) return core::Err{std::move(reason).error()};
  b.reason = reason->value_or("");
  return b;
}

Response error_json(std::string detail, std::string code) {
  return Response::json(bhttp::status::bad_request,
                        dump(nlohmann::json{{"detail", std::move(detail)}, {"error", code}}));
}

Task<Response> get_kill_switch(AppState state) {
  bool global = false;
  if (auto snap = co_await state.policy.snapshot(); snap) global = snap->kill_switch_global;
  nlohmann::json agents = nlohmann::json::array();
  for (const auto& id : state.kill_switches.stopped_agents()) {
    agents.push_back(nlohmann::json{{"agent_id", id.as_str()}, {"stopped", true}});
  }
  co_return json_ok(nlohmann::json{{"agents", std::move(agents)}, {"global", global}});
}

Task<Response> post_kill_switch(AppState state, Request& req) {
  auto value = co_await http::json_body(req);
  if (!value) co_return std::move(value).error();
  auto body = read_body(*value);
  if (!body) co_return http::json_shape_refusal(body.error());
  const ResolvedSessionUser* user = auth_layers::session_user(req);

  // The match is exact, so "Global" falls through to the prefix test below and ends as
  // invalid_scope.
  if (body->scope == "global") {
    if (auto c = authz::require_admin(user); !c) co_return std::move(c).error();
    auto r = co_await state.policy.kill_switch_global(body->on, body->reason);
    if (!r) {
      core::logger(kLogTarget)->error("kill_switch_global: {}", r.error().to_string());
      co_return Response::text(bhttp::status::internal_server_error, "policy actor error");
    }
    state.events.send(events::PanelEvent::KillSwitchChanged{body->on, body->reason});
    co_return json_ok(nlohmann::json{{"on", body->on}, {"scope", "global"}});
  }

  constexpr std::string_view kAgent = "agent:";
  if (!body->scope.starts_with(kAgent)) {
    co_return error_json("unknown scope: " + body->scope, "invalid_scope");
  }
  // For "agent:a-red" the parser gets "a-red"; a bare "agent:" gives it an empty text, which it
  // refuses.
  auto id = core::AgentId::parse(std::string_view(body->scope).substr(kAgent.size()));
  if (!id) co_return error_json(std::string(core::to_string(id.error())), "invalid_agent_id");

  // Stays empty when the agent has no assignment or the lookup fails; the team check then has to
  // decide without a team.
  std::optional<std::int64_t> team;
  if (auto a = co_await state.teams.agent_assignments(); a) {
    if (auto it = a->find(std::string(id->as_str())); it != a->end()) team = it->second;
  }
  if (auto c = authz::require_team_manage(user, team); !c) co_return std::move(c).error();

  if (body->on) {
    // Held until fired, so that the new entry is not swept away in between.
    const auto held = state.kill_switches.token_for(*id);
    state.kill_switches.cancel(*id, body->reason);
  } else {
    state.kill_switches.release(*id);
  }
  // The event has no field for the agent, so the scope is put in front of the reason, as in
  // "agent:a-red why".
  std::string scope = std::string(kAgent) + std::string(id->as_str());
  state.events.send(events::PanelEvent::KillSwitchChanged{body->on, scope + " " + body->reason});
  co_return json_ok(nlohmann::json{{"on", body->on}, {"scope", scope}});
}

}  // namespace

void mount_kill_switch_routes(http::Router& router, const AppState& state) {
  // The lambda's copy of the state is copied again into the handler's by-value parameter, so the
  // coroutine owns it across suspensions; the request is held by reference and must outlive the
  // coroutine.
  router.get("/api/kill_switch", [state](Request&) { return get_kill_switch(state); });
  router.post("/api/kill_switch", [state](Request& req) { return post_kill_switch(state, req); });
}

}  // namespace quillbeck::panel::routes
