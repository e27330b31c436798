/*
 * Serves the list of approvals and the action that grants or denies one of them. The handlers are
 * coroutines that hand their store calls to the pool as separate jobs, each with its own copy of
 * the pool handle. Listing runs two expiry passes, then two reads, and turns the records into JSON
 * through the summary functions. Resolving goes through the body, the role, the team and the
 * action word before it touches the store, and sends an event only when the store reports a
 * change.
 */
#include "panel/routes_approvals.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "http/extract.hpp"
#include "http/json_body.hpp"
#include "panel/auth.hpp"
#include "panel/authz.hpp"
#include "panel/routes_body.hpp"
#include "panel/routes_query.hpp"

namespace quillbeck::panel::routes {

namespace {

namespace ap = policy::approval_store;
using http::Request;
using http::Response;
using http::Task;
namespace bhttp = http::bhttp;

// Objects nested in a stored scope come out with sorted keys.
nlohmann::ordered_json sorted(const nlohmann::json& v) { return nlohmann::ordered_json(v); }

// The state is taken by value so that the coroutine keeps its own copy while suspended. A failed
// expiry pass is logged and the listing goes on, whereas a failed read ends the request with an
// audit error.
Task<Response> get_approvals(AppState state) {
  auto log = core::logger(kLogTarget);
  // Jobs are named before they are awaited: a lambda temporary inside a co_await expression is
  // destroyed twice by some compilers.
  auto stale_job = [p = state.pool] { return ap::expire_stale(p); };
  // Expiry has to finish before list_pending runs, or an approval whose time is up would still be
  // listed as waiting.
  if (auto r = co_await state.pool.run(std::move(stale_job)); !r) {
    log->warn("expire_stale: {}", r.error().to_string());
  }
  auto granted_job = [p = state.pool] { return ap::expire_granted(p); };
  if (auto r = co_await state.pool.run(std::move(granted_job)); !r) {
    log->warn("expire_granted: {}", r.error().to_string());
  }
  auto pending_job = [p = state.pool] { return ap::list_pending(p); };
  auto pending = co_await state.pool.run(std::move(pending_job));
  if (!pending) co_return audit_error("list_pending", pending.error().to_string());
  auto grants_job = [p = state.pool] { return ap::list_grants_for_panel(p, 20); };
  auto grants = co_await state.pool.run(std::move(grants_job));
  if (!grants) co_return audit_error("list_grants_for_panel", grants.error().to_string());

  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& r : *pending) rows.push_back(approval_summary(r));
  nlohmann::ordered_json gs = nlohmann::ordered_json::array();
  for (const auto& g : *grants) gs.push_back(grant_summary(g));
  nlohmann::ordered_json body;
  body["rows"] = std::move(rows);
  body["grants"] = std::move(gs);
  // The replace handler turns invalid UTF-8 into the replacement character. With the default
  // handler, dump would throw and one bad stored string would cost the whole listing.
  co_return Response::json(bhttp::status::ok,
                           body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response error_only(bhttp::status st, std::string_view code) {
  return Response::json(st, dump(nlohmann::json{{"error", code}}));
}

// The order of the refusals matters: body shape first, then role, team, action word and finally
// the unknown id. A member who names an unknown id gets 403, because no team can be found for it,
// so 404 at that point is for an admin or a panel without accounts. The request is held by
// reference and must outlive the task.
Task<Response> post_resolve(AppState state, Request& req) {
  auto id = http::path_param(req, "id");
  if (!id) co_return std::move(id).error();
  auto value = co_await http::json_body(req);
  if (!value) co_return std::move(value).error();
  // Looking up a key in an array or a number finds nothing, so without this test such a body would
  // be reported as lacking a field.
  if (!value->is_object())
    co_return http::json_shape_refusal("invalid type: expected struct ResolveBody");
  auto action = required_string(*value, "action");
  if (!action) co_return http::json_shape_refusal(action.error());
  auto reason = optional_string(*value, "reason");
  if (!reason) co_return http::json_shape_refusal(reason.error());

  const ResolvedSessionUser* user = auth_layers::session_user(req);
  if (auto c = authz::require_member_or_admin(user); !c) co_return std::move(c).error();

  // The approval's team: none for an unknown id, an unassigned agent or a failing read.
  auto agent_job = [p = state.pool, i = *id] { return ap::get_agent_id(p, i); };
  auto agent = co_await state.pool.run(std::move(agent_job));
  std::optional<std::int64_t> team;
  // There are two levels here: the outer result fails when the read fails, and the inner optional
  // is empty when the id is unknown. Both leave the team unset.
  const bool known = agent && agent->has_value();
  if (known) {
    // If the assignments cannot be read, the team stays empty and a member is refused below; the
    // failure does not widen access.
    if (auto a = co_await state.teams.agent_assignments(); a) {
      if (auto it = a->find(**agent); it != a->end()) team = it->second;
    }
  }
  if (auto c = authz::require_team_manage(user, team); !c) co_return std::move(c).error();

  std::string decision;
  // The words are compared exactly, so "Grant" gives 400.
  if (*action == "grant" || *action == "granted") {
    decision = "granted";
  } else if (*action == "deny" || *action == "denied") {
    decision = "denied";
  } else {
    co_return Response::text(bhttp::status::bad_request, "invalid action");
  }
  // Answers 404 only when the lookup succeeded and found no row. After a failed lookup the code
  // goes on, and mark_resolved decides.
  if (agent && !known) co_return error_only(bhttp::status::not_found, "not_found");

  std::optional<std::string> resolver;
  // Without a user the resolver stays empty and is stored as NULL.
  if (user) resolver = std::to_string(user->user_id);
  auto resolve_job = [p = state.pool, i = *id, g = decision == "granted", resolver] {
    return ap::mark_resolved(p, i, g, resolver);
  };
  auto changed = co_await state.pool.run(std::move(resolve_job));
  if (!changed) co_return audit_error("mark_resolved", changed.error().to_string());
  if (!*changed) {
    // Unknown by now (a failed lookup above) or no longer pending: nothing changed.
    auto status_job = [p = state.pool, i = *id] { return ap::get_status(p, i); };
    auto st = co_await state.pool.run(std::move(status_job));
    // Only a successful read without a row gives 404. If the status read itself fails, the answer
    // is 409.
    if (st && !st->has_value()) co_return error_only(bhttp::status::not_found, "not_found");
    co_return error_only(bhttp::status::conflict, "not_pending");
  }

  // Sent after the store has changed, so listeners do not hear of a refused or repeated decision.
  state.events.send(events::PanelEvent::ApprovalResolved{*id, decision});
  // The reason goes to the log and is not handed to the store. An empty string still counts as a
  // reason.
  if (*reason) {
    core::logger(kLogTarget)
        ->info("approval resolved approval_id={} decision={} reason={}", *id, decision, **reason);
  } else {
    core::logger(kLogTarget)->info("approval resolved approval_id={} decision={}", *id, decision);
  }
  co_return json_ok(nlohmann::json{{"decision", decision}, {"id", *id}, {"resolved", true}});
}

}  // namespace

nlohmann::json parse_scope(std::string_view text) {
  // The last argument turns exceptions off, so bad text yields a discarded value. Valid JSON that
  // is not an object, such as 5, is returned unchanged.
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return nlohmann::json::object();
  return v;
}

nlohmann::ordered_json approval_summary(const ap::ApprovalRow& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["created_at"] = core::format_rfc3339(r.created_at);
  j["agent_id"] = r.agent_id;
  j["requested_action"] = r.requested_action;
  j["estimated_cost_cents"] = r.estimated_cost_cents;
  // An absent justification is written as null, so the key is present in each record.
  j["justification"] = r.justification ? nlohmann::ordered_json(*r.justification) : nullptr;
  j["expires_at"] = core::format_rfc3339(r.expires_at);
  j["scope_predicate"] = sorted(parse_scope(r.scope_predicate));
  j["valid_for_seconds"] = r.valid_for_seconds;
  return j;
}

nlohmann::ordered_json grant_summary(const ap::GrantRow& g) {
  nlohmann::ordered_json j;
  j["id"] = g.id;
  j["agent_id"] = g.agent_id;
  j["requested_action"] = g.requested_action;
  j["scope_predicate"] = sorted(parse_scope(g.scope_predicate));
  j["estimated_cost_cents"] = g.estimated_cost_cents;
  j["remaining_cents"] = g.remaining_cents ? nlohmann::ordered_json(*g.remaining_cents) : nullptr;
  j["expires_at"] = core::format_rfc3339(g.expires_at);
  j["status"] = g.status;
  return j;
}

void mount_approval_routes(http::Router& router, const AppState& state) {
  // The lambdas copy the state, so the caller's object need not outlive the router.
  router.get("/api/approvals", [state](Request&) { return get_approvals(state); });
  router.post("/api/approvals/{id}/resolve",
              [state](Request& req) { return post_resolve(state, req); });
}

}  // namespace quillbeck::panel::routes
