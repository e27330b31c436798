/*
 * Lists, stores and removes spending caps and forecasts their use, with the caps file as the
 * record of which team owns a cap. Reads narrow their rows to the user's scope, and writes check
 * the role and the owning team before a job changes the file. The forecast takes its figures from
 * the policy snapshot and uses the file only to decide which caps a restricted user may see.
 */
#include "panel/routes_caps.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/enum_text.hpp"
#include "core/json_strict.hpp"
#include "http/extract.hpp"
#include "http/json_body.hpp"
#include "panel/auth.hpp"
#include "panel/authz.hpp"
#include "panel/routes_query.hpp"
#include "policy/caps_file.hpp"
#include "policy/caps_write.hpp"
#include "policy/forecast.hpp"

namespace quillbeck::panel::routes {

namespace {

using http::Request;
using http::Response;
using http::Task;
namespace bhttp = http::bhttp;
using policy::Cap;
using policy::CapsFile;

Response error_json(bhttp::status st, std::string detail, std::string_view code) {
  return Response::json(st, dump(nlohmann::json{{"detail", std::move(detail)}, {"error", code}}));
}

// The caps file on the blocking threads; none when it cannot be read.
Task<std::optional<std::vector<Cap>>> load_caps(const AppState& state) {
  // Jobs are named before they are awaited: a lambda temporary inside a co_await expression is
  // destroyed twice by some compilers.
  auto job = [path = *state.caps_path] {
    auto f = CapsFile::load_from_path(path);
    // A failed load becomes none and its reason is dropped, so the caller decides what none means:
    // an empty list when reading, a refusal for members when writing.
    return f ? std::optional<std::vector<Cap>>(std::move(f->cap)) : std::nullopt;
  };
  auto caps = co_await state.pool.run(std::move(job));
  co_return caps;
}

// An unknown id and a cap without a team both give none. For require_team_manage they are the
// same, so a member is refused in either case.
std::optional<std::int64_t> team_of(const std::vector<Cap>& caps, std::string_view id) {
  for (const auto& c : caps) {
    if (c.id.as_str() == id) return c.team_id;
  }
  return std::nullopt;
}

Task<Response> get_caps(AppState state, Request& req) {
  const auto scope = authz::spend_scope(auth_layers::session_user(req));
  auto caps = co_await load_caps(state);
  nlohmann::json rows = nlohmann::json::array();
  // An unreadable file gives an empty list with status 200.
  for (const auto& c : caps.value_or(std::vector<Cap>{})) {
    // A user with teams 2 and 5 sees a cap of team 2, but neither one of team 3 nor one without a
    // team.
    if (scope.is_unrestricted() || (c.team_id && scope.allows(c.team_id)))
      rows.push_back(cap_json(c));
  }
  co_return json_ok(nlohmann::json{{"rows", std::move(rows)}});
}

Task<Response> put_cap(AppState state, Request& req) {
  auto value = co_await http::json_body(req);
  if (!value) co_return std::move(value).error();
  const ResolvedSessionUser* user = auth_layers::session_user(req);
  if (auto c = authz::require_member_or_admin(user); !c) co_return std::move(c).error();
  auto cap = core::read_json_value<Cap>(*value, "");
  if (!cap) co_return error_json(bhttp::status::bad_request, cap.error().message, "invalid_cap");
  // This checks the team named in the body, which the sender chose. The stored cap is checked
  // separately below.
  if (auto c = authz::require_team_manage(user, cap->team_id); !c) co_return std::move(c).error();

  // An upsert replaces the cap with the same id, so its present team must allow the change too.
  // Otherwise a member of team 2 could send team 2 with the id of a cap of team 3 and take it
  // over. An id not yet in the file needs no second check.
  auto existing = co_await load_caps(state);
  if (existing) {
    for (const auto& c : *existing) {
      if (c.id == cap->id) {
        if (auto ck = authz::require_team_manage(user, c.team_id); !ck) {
          co_return std::move(ck).error();
        }
        break;
      }
    }
  } else if (user && user->role != auth::Role::kAdmin) {
    // With the file unreadable the present owner is unknown, so anyone but an admin is refused. A
    // panel without accounts has no user and goes on to the write.
    co_return authz::forbidden("not a member of the resource's team");
  }

  auto job = [path = *state.caps_path, c = *cap] {
    return policy::caps_write::upsert_cap(path, c);
  };
  auto written = co_await state.pool.run(std::move(job));
  if (!written) {
    co_return error_json(bhttp::status::bad_request, written.error().to_string(), "invalid_cap");
  }
  co_return json_ok(nlohmann::json{{"id", cap->id.as_str()}});
}

Task<Response> delete_cap(AppState state, Request& req) {
  auto id = http::path_param(req, "id");
  if (!id) co_return std::move(id).error();
  const ResolvedSessionUser* user = auth_layers::session_user(req);
  if (auto c = authz::require_member_or_admin(user); !c) co_return std::move(c).error();
  auto caps = co_await load_caps(state);
  // If the file cannot be read the team is none, which refuses a member here, while an admin goes
  // on to the removal.
  std::optional<std::int64_t> team = caps ? team_of(*caps, *id) : std::nullopt;
  if (auto c = authz::require_team_manage(user, team); !c) co_return std::move(c).error();
  auto job = [path = *state.caps_path, i = *id] { return policy::caps_write::remove_cap(path, i); };
  auto removed = co_await state.pool.run(std::move(job));
  if (!removed) {
    co_return error_json(bhttp::status::internal_server_error, removed.error().to_string(),
                         "write_failed");
  }
  co_return json_ok(nlohmann::json{{"removed", *id}});
}

Task<Response> forecast(AppState state, Request& req) {
  const auto scope = authz::spend_scope(auth_layers::session_user(req));
  // None means no filter, while an empty set hides every row. The set is therefore created before
  // the file is read, so that a failed read shows a restricted user nothing.
  std::optional<std::set<std::string>> visible;
  if (!scope.is_unrestricted()) {
    visible.emplace();
    auto caps = co_await load_caps(state);
    for (const auto& c : caps.value_or(std::vector<Cap>{})) {
      if (c.team_id && scope.allows(c.team_id)) visible->insert(c.id.as_str());
    }
  }
  nlohmann::json rows = nlohmann::json::array();
  auto snap = co_await state.policy.snapshot();
  // Without a snapshot the answer is still 200, with no rows.
  if (snap) {
    for (const auto& c : snap->caps) {
      // Visibility is matched by id against the caps file, so a cap that is in the snapshot but
      // not in the file stays hidden from a restricted user.
      if (visible && !visible->contains(c.id)) continue;
      rows.push_back(policy::forecast_cap_calendar(c.id, c.period, c.limit_cents, c.used_cents,
                                                   c.remaining_cents, c.secs_until_reset));
    }
  }
  co_return json_ok(nlohmann::json{{"rows", std::move(rows)}});
}

}  // namespace

nlohmann::json cap_json(const Cap& cap) {
  nlohmann::json j;
  j["id"] = cap.id.as_str();
  j["scope"] = cap.scope;
  j["period"] = policy::write_period(cap.period_secs);
  j["limit_cents"] = cap.limit_cents;
  j["action"] = cap.action;
  j["alert_channels"] = cap.alert_channels;
  // The reset is written only when it is not rolling, and team_id only when set. Readers must take
  // an absent key as rolling or as no team.
  if (!policy::is_rolling(cap.reset)) j["reset"] = cap.reset;
  if (cap.team_id) j["team_id"] = *cap.team_id;
  return j;
}

void mount_cap_routes(http::Router& router, const AppState& state) {
  // Each handler gets its own copy of the state from the lambda, but the request by reference.
  router.get("/api/caps", [state](Request& req) { return get_caps(state, req); });
  router.post("/api/caps", [state](Request& req) { return put_cap(state, req); });
  router.del("/api/caps/{id}", [state](Request& req) { return delete_cap(state, req); });
}

void mount_forecast_route(http::Router& router, const AppState& state) {
  router.get("/api/forecast", [state](Request& req) { return forecast(state, req); });
}

}  // namespace quillbeck::panel::routes
