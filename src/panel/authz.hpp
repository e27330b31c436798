#pragma once
// The role checks the panel's handlers call with the session user. No user means that no account
// exists yet (a loopback client), and every check passes. A refusal is a ready 403 answer with the
// plain-text body "forbidden: " and the reason, which the handler returns as it is.
#include <cstdint>
#include <optional>
#include <string_view>

#include "audit/query.hpp"
#include "core/result.hpp"
#include "http/response.hpp"
#include "panel/auth.hpp"

namespace quillbeck::panel::authz {

using Check = core::Result<void, http::Response>;

http::Response forbidden(std::string_view reason);

// Admin only: "requires admin role".
Check require_admin(const ResolvedSessionUser* user);
// Member or admin: "requires member or admin role".
Check require_member_or_admin(const ResolvedSessionUser* user);
// Changing a resource of team `team_id` (none: a resource without a team): admins always; members
// of that team; otherwise "not a member of the resource's team", and viewers "requires member or
// admin role".
Check require_team_manage(const ResolvedSessionUser* user, std::optional<std::int64_t> team_id);
// The team filter of spend queries: unrestricted for no user or an admin, otherwise the user's
// teams (an empty list sees nothing).
audit::query::TeamScope spend_scope(const ResolvedSessionUser* user);

}  // namespace quillbeck::panel::authz
