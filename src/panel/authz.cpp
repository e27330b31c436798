/*
 * Turns the session user's role and teams into a pass, a ready refusal or a query filter. Null
 * passes first everywhere, so callers depend on the session guard having run on a path that is not
 * exempt.
 */
#include "panel/authz.hpp"

#include <algorithm>
#include <string>

namespace quillbeck::panel::authz {

using auth::Role;

http::Response forbidden(std::string_view reason) {
  return http::Response::text(http::bhttp::status::forbidden, "forbidden: " + std::string(reason));
}

Check require_admin(const ResolvedSessionUser* user) {
  if (user == nullptr || user->role == Role::kAdmin) return core::Ok{};
  return core::Err{forbidden("requires admin role")};
}

Check require_member_or_admin(const ResolvedSessionUser* user) {
  if (user == nullptr || user->role != Role::kViewer) return core::Ok{};
  return core::Err{forbidden("requires member or admin role")};
}

Check require_team_manage(const ResolvedSessionUser* user, std::optional<std::int64_t> team_id) {
  if (user == nullptr || user->role == Role::kAdmin) return core::Ok{};
  if (user->role == Role::kViewer) return core::Err{forbidden("requires member or admin role")};
  // A member of teams 3 and 7 passes for 7 but is refused for 5, and also when the resource has no
  // team. Viewers never get this far, even for their own team.
  if (team_id &&
      std::find(user->team_ids.begin(), user->team_ids.end(), *team_id) != user->team_ids.end()) {
    return core::Ok{};
  }
  return core::Err{forbidden("not a member of the resource's team")};
}

audit::query::TeamScope spend_scope(const ResolvedSessionUser* user) {
  if (user == nullptr || user->role == Role::kAdmin) return audit::query::TeamScope::unrestricted();
  // Viewers are filtered like members here, since reading needs only team membership.
  return audit::query::TeamScope::teams(user->team_ids);
}

}  // namespace quillbeck::panel::authz
