/*
 * Lets administrators manage teams, their members and the assignment of agents to teams, over
 * JSON. A handler first decodes its path parameters and body, then checks the role, then calls the
 * store through s.teams, returning at the first step that fails. A malformed request is therefore
 * answered as malformed even when the caller is no administrator, but nothing is read from or
 * written to the store before the role check. Database errors go through fail, while a missing
 * team, member or assignment gets a code of its own.
 */
#include "panel/routes_teams.hpp"

#include "core/json_strict.hpp"
#include "core/text.hpp"
#include "http/extract.hpp"
#include "http/json_body.hpp"
#include "panel/auth.hpp"
#include "panel/authz.hpp"
#include "panel/routes_common.hpp"

namespace quillbeck::panel::routes {
namespace {

using nlohmann::json;
using Answer = http::Task<http::Response>;

constexpr std::string_view kTeamsTarget = "quillbeck_panel::teams_routes";

// op labels the failed step. It is mostly the handler's name, but the existence checks pass
// "team_exists", so the two store calls of one handler can be told apart.
http::Response fail(std::string_view op, const store::DbError& e) {
  return internal(kTeamsTarget, op, e.to_string());
}

// The zero is only a starting value: add_member returns before using the record if read_record
// reports an error. The same holds for AssignBody.
struct MemberBody {
  std::int64_t user_id = 0;
};
struct AssignBody {
  std::string agent_id;
  std::int64_t team_id = 0;
};

// Every route of this group is for administrators only.
authz::Check admin_only(const http::Request& req) {
  // The call stops nothing by itself; each handler must test the result and return its error
  // before touching the store.
  return authz::require_admin(auth_layers::session_user(req));
}

Answer list_teams(AppState s, http::Request& req) {
  if (auto c = admin_only(req); !c) co_return std::move(c).error();
  auto teams = co_await s.teams.list_teams();
  if (!teams) co_return fail("list_teams", teams.error());
  // Starts as an explicit array so that having no teams answers [] and not null, which is what a
  // default json value would give.
  json rows = json::array();
  for (const auto& t : *teams) rows.push_back(json{{"id", t.id}, {"name", t.name}});
  co_return ok_json(json{{"rows", std::move(rows)}});
}

Answer create_team(AppState s, http::Request& req) {
  auto raw = co_await http::json_body(req);
  if (!raw) co_return std::move(raw).error();
  auto body = read_record<std::string>(
      *raw, {"name"}, [](core::JsonRecordReader& r, std::string& name) { r.req("name", name); });
  if (!body) co_return std::move(body).error();
  if (auto c = admin_only(req); !c) co_return std::move(c).error();
  // Trimming comes before the emptiness check, so a name of spaces alone is refused as empty_name,
  // and " red " is created as "red".
  std::string name(core::trim_space(*body));
  if (name.empty()) co_return code_error(status::bad_request, "empty_name");
  auto team = co_await s.teams.create_team(name);
  if (!team) {
    // The create call itself reports the duplicate; there is no lookup beforehand. This case is a
    // conflict the caller can resolve with another name, while other kinds pass their database
    // cause to fail.
    if (team.error().kind == auth::TeamCreateErrorKind::kDuplicate) {
      co_return code_error(status::conflict, "duplicate_name");
    }
    co_return fail("create_team", team.error().cause);
  }
  co_return ok_json(json{{"id", team->id}, {"name", team->name}});
}

Answer delete_team(AppState s, http::Request& req) {
  auto id = http::path_param_i64(req, "id");
  if (!id) co_return std::move(id).error();
  if (auto c = admin_only(req); !c) co_return std::move(c).error();
  auto removed = co_await s.teams.delete_team(*id);
  // The result has two layers: the outer one says whether the statement ran, the inner bool
  // whether a team was removed. Testing only the outer one would report success for an unknown id.
  if (!removed) co_return fail("delete_team", removed.error());
  if (!*removed) co_return code_error(status::not_found, "not_found");
  co_return ok_json(json{{"removed", *id}});
}

Answer list_members(AppState s, http::Request& req) {
  auto id = http::path_param_i64(req, "id");
  if (!id) co_return std::move(id).error();
  if (auto c = admin_only(req); !c) co_return std::move(c).error();
  // Unlike add_member, this does not call team_exists, so an unknown id gets whatever list
  // members_of returns, not no_such_team.
  auto members = co_await s.teams.members_of(*id);
  if (!members) co_return fail("list_members", members.error());
  co_return ok_json(json{{"user_ids", *members}});
}

Answer add_member(AppState s, http::Request& req) {
  auto id = http::path_param_i64(req, "id");
  if (!id) co_return std::move(id).error();
  auto raw = co_await http::json_body(req);
  if (!raw) co_return std::move(raw).error();
  auto body = read_record<MemberBody>(
      *raw, {"user_id"},
      [](core::JsonRecordReader& r, MemberBody& b) { r.req("user_id", b.user_id); });
  if (!body) co_return std::move(body).error();
  if (auto c = admin_only(req); !c) co_return std::move(c).error();
  // Asked before the insert so that an unknown team gets its own 404 code instead of depending on
  // how the insert treats it.
  auto exists = co_await s.teams.team_exists(*id);
  if (!exists) co_return fail("team_exists", exists.error());
  if (!*exists) co_return code_error(status::not_found, "no_such_team");
  auto added = co_await s.teams.add_member(*id, body->user_id);
  if (!added) co_return fail("add_member", added.error());
  co_return ok_json(json{{"ok", true}});
}

Answer remove_member(AppState s, http::Request& req) {
  auto id = http::path_param_i64(req, "id");
  if (!id) co_return std::move(id).error();
  // Both ids are decoded before the role check, and a bad team id is reported ahead of a bad user
  // id.
  auto user_id = http::path_param_i64(req, "user_id");
  if (!user_id) co_return std::move(user_id).error();
  if (auto c = admin_only(req); !c) co_return std::move(c).error();
  auto removed = co_await s.teams.remove_member(*id, *user_id);
  if (!removed) co_return fail("remove_member", removed.error());
  if (!*removed) co_return code_error(status::not_found, "not_found");
  // The answer names the removed user, not the team.
  co_return ok_json(json{{"removed", *user_id}});
}

Answer list_assignments(AppState s, http::Request& req) {
  if (auto c = admin_only(req); !c) co_return std::move(c).error();
  auto map = co_await s.teams.agent_assignments();
  if (!map) co_return fail("list_assignments", map.error());
  json rows = json::array();
  // Flattens the map from agent to team into one row per agent, so an agent appears at most once.
  for (const auto& [agent, team] : *map)
    rows.push_back(json{{"agent_id", agent}, {"team_id", team}});
  co_return ok_json(json{{"rows", std::move(rows)}});
}

Answer assign_agent(AppState s, http::Request& req) {
  auto raw = co_await http::json_body(req);
  if (!raw) co_return std::move(raw).error();
  // The listed field names and the req calls must stay in step: a new field needs an entry in
  // both, and a member in AssignBody.
  auto body = read_record<AssignBody>(*raw, {"agent_id", "team_id"},
                                      [](core::JsonRecordReader& r, AssignBody& b) {
                                        r.req("agent_id", b.agent_id);
                                        r.req("team_id", b.team_id);
                                      });
  if (!body) co_return std::move(body).error();
  if (auto c = admin_only(req); !c) co_return std::move(c).error();
  // The team id comes from the body here, not from the path, but an unknown team gets the same
  // no_such_team code as in add_member.
  auto exists = co_await s.teams.team_exists(body->team_id);
  if (!exists) co_return fail("team_exists", exists.error());
  if (!*exists) co_return code_error(status::not_found, "no_such_team");
  auto done = co_await s.teams.assign_agent(body->agent_id, body->team_id);
  if (!done) co_return fail("assign_agent", done.error());
  co_return ok_json(json{{"ok", true}});
}

Answer unassign_agent(AppState s, http::Request& req) {
  // Agent ids are text, so this takes the raw parameter where the team routes parse a 64-bit
  // integer.
  auto agent = http::path_param(req, "agent_id");
  if (!agent) co_return std::move(agent).error();
  if (auto c = admin_only(req); !c) co_return std::move(c).error();
  auto removed = co_await s.teams.unassign_agent(*agent);
  if (!removed) co_return fail("unassign_agent", removed.error());
  if (!*removed) co_return code_error(status::not_found, "not_found");
  co_return ok_json(json{{"removed", *agent}});
}

}  // namespace

void mount_teams(http::Router& router, const AppState& state) {
  // Adapts a handler to the router, so all handlers must share this signature. The inner lambda is
  // no coroutine: it copies state into the handler's by-value parameter, which lives in the
  // coroutine frame, so a suspended handler does not depend on the lambda. The request is still a
  // reference and must outlive the task.
  auto h = [state](Answer (*f)(AppState, http::Request&)) {
    return [state, f](http::Request& req) { return f(state, req); };
  };
  router.get("/api/teams", h(list_teams));
  router.post("/api/teams", h(create_team));
  // The names in braces must equal the strings the handlers give to path_param_i64 and path_param,
  // or the lookup finds no such parameter.
  router.del("/api/teams/{id}", h(delete_team));
  router.get("/api/teams/{id}/members", h(list_members));
  router.post("/api/teams/{id}/members", h(add_member));
  router.del("/api/teams/{id}/members/{user_id}", h(remove_member));
  router.get("/api/agent_assignments", h(list_assignments));
  router.post("/api/agent_assignments", h(assign_agent));
  router.del("/api/agent_assignments/{agent_id}", h(unassign_agent));
}

}  // namespace quillbeck::panel::routes
