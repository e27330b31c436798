/*
 * Lists users and changes their roles, for administrators only. A role change takes the name from
 * the path and the role from the JSON body, then runs its check and update as one job in a pool
 * transaction. That job returns an outcome for each rule it applies, which the handler turns into
 * a response; database errors travel separately and become an internal error naming the failed
 * step.
 */
#include "panel/routes_users.hpp"

#include <memory>

#include "core/text.hpp"
#include "core/time.hpp"
#include "http/extract.hpp"
#include "panel/auth.hpp"
#include "panel/authz.hpp"
#include "panel/routes_common.hpp"

namespace quillbeck::panel::routes {
namespace {

using nlohmann::json;
using Answer = http::Task<http::Response>;

constexpr std::string_view kUsersTarget = "quillbeck_panel::users_routes";

// Exact, case-sensitive match: "admin" is accepted, "Admin" gives nullopt and so a 400
// `invalid_role`.
std::optional<auth::Role> role_from_text(std::string_view t) {
  if (t == "admin") return auth::Role::kAdmin;
  if (t == "member") return auth::Role::kMember;
  if (t == "viewer") return auth::Role::kViewer;
  return std::nullopt;
}

Answer list_users(AppState s, http::Request& req) {
  if (auto c = authz::require_admin(auth_layers::session_user(req)); !c)
    co_return std::move(c).error();
  auto users = co_await s.users.list();
  if (!users) co_return internal(kUsersTarget, "list_users", users.error().to_string());
  // Made an array explicitly so that no users yields `{"rows":[]}`; a default json value would be
  // written as null.
  json rows = json::array();
  for (const auto& u : *users) {
    rows.push_back(json{{"external", u.external},
                        {"role", std::string(auth::as_str(u.role))},
                        {"username", u.username}});
  }
  co_return ok_json(json{{"rows", std::move(rows)}});
}

enum class RoleOutcome { kChanged, kNoSuchUser, kLastAdmin };

// The last-administrator check and the update in one BEGIN IMMEDIATE transaction: two concurrent
// demotions are serialised by SQLite, and the second sees the first one's result.
store::DbResult<RoleOutcome> set_role_checked(store::Connection& conn, const std::string& username,
                                              auth::Role role, std::string* failed_op) {
  *failed_op = "set_role.list";
  auto list = conn.cached("SELECT username, role FROM users ORDER BY id ASC");
  if (!list) return core::Err(std::move(list).error());
  // One pass finds the target's present role and counts administrators over all rows, the target
  // included. It must not stop at the match, or the count would be short.
  std::optional<auth::Role> current;
  std::int64_t admins = 0;
  for (;;) {
    auto row = list->step();
    if (!row) return core::Err(std::move(row).error());
    if (!*row) break;
    const auto r = auth::parse_role(list->text(1));
    if (r == auth::Role::kAdmin) ++admins;
    // Ignores ASCII case, as COLLATE NOCASE does in the update below, so both statements agree on
    // who the user is.
    if (!current && core::ascii_iequals(list->text(0), username)) current = r;
  }
  list->reset();
  if (!current) return RoleOutcome::kNoSuchUser;
  // With one administrator, admin to viewer is refused, while admin to admin passes because
  // nothing is lost. With two, the demotion goes ahead and leaves one.
  if (*current == auth::Role::kAdmin && role != auth::Role::kAdmin && admins < 2) {
    return RoleOutcome::kLastAdmin;
  }
  *failed_op = "set_role";
  auto upd =
      conn.cached("UPDATE users SET role = ?1, updated_at = ?2 WHERE username = ?3 COLLATE NOCASE");
  if (!upd) return core::Err(std::move(upd).error());
  upd->bind(1, std::string(auth::as_str(role)))
      .bind(2, core::format_rfc3339(core::now_utc()))
      .bind(3, username);
  if (auto r = upd->run(); !r) return core::Err(std::move(r).error());
  // SQLite counts a matched row even when its value stays the same, so setting the role a user
  // already has still reports kChanged.
  return conn.changes() > 0 ? RoleOutcome::kChanged : RoleOutcome::kNoSuchUser;
}

// The order of checks decides which error a caller sees: a malformed body is answered before the
// administrator check, an unknown role name only after it. A viewer sending "Admin" is therefore
// told forbidden, not `invalid_role`.
Answer set_role(AppState s, http::Request& req) {
  auto username = http::path_param(req, "username");
  if (!username) co_return std::move(username).error();
  auto raw = co_await http::json_body(req);
  if (!raw) co_return std::move(raw).error();
  auto body = read_record<std::string>(
      *raw, {"role"}, [](core::JsonRecordReader& r, std::string& role) { r.req("role", role); });
  if (!body) co_return std::move(body).error();
  if (auto c = authz::require_admin(auth_layers::session_user(req)); !c)
    co_return std::move(c).error();
  auto role = role_from_text(*body);
  if (!role) co_return code_error(status::bad_request, "invalid_role");

  // Shared between the job and this coroutine, so the job can record its step and the handler can
  // read it afterwards. The starting value also names a failure that happens before the job runs.
  auto failed_op = std::make_shared<std::string>("set_role.list");
  auto outcome_job = [name = *username, r = *role, failed_op](store::Connection& conn) {
    return set_role_checked(conn, name, r, failed_op.get());
  };
  auto outcome = co_await s.pool.transaction(std::move(outcome_job));
  if (!outcome) co_return internal(kUsersTarget, *failed_op, outcome.error().to_string());
  switch (*outcome) {
    case RoleOutcome::kNoSuchUser:
      co_return code_error(status::not_found, "no_such_user");
    case RoleOutcome::kLastAdmin:
      co_return detail_error(status::conflict, "last_admin",
                             "cannot demote the last remaining admin");
    case RoleOutcome::kChanged:
      break;
  }
  // Echoes the name as given in the path, not as stored: a request for OPS1 answers "OPS1" even if
  // the row says "ops1".
  co_return ok_json(json{{"role", std::string(auth::as_str(*role))}, {"username", *username}});
}

}  // namespace

// Each handler takes its own copy of the state by value, so the copy lives in the coroutine frame
// across every suspension.
void mount_users(http::Router& router, const AppState& state) {
  router.get("/api/users", [state](http::Request& req) { return list_users(state, req); });
  router.post("/api/users/{username}/role",
              [state](http::Request& req) { return set_role(state, req); });
}

}  // namespace quillbeck::panel::routes
