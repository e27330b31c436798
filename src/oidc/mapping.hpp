#pragma once
// From the "groups" claim of an ID token to the panel's role and team names, by the tables
// `group_role_map` and `group_team_map` of [auth.oidc]. Group names match by exact text. Pure
// functions, safe from any thread.
#include <string>
#include <vector>

#include "auth/users.hpp"
#include "config/schema.hpp"

namespace quillbeck::oidc {

// The highest role any group maps to ("admin" and "member" exactly; every other text is viewer);
// viewer when no group maps.
auth::Role map_groups_to_role(const std::vector<std::string>& groups, const config::OidcCfg& cfg);

// The team names the groups map to, ascending by bytes, each once.
std::vector<std::string> map_groups_to_team_names(const std::vector<std::string>& groups,
                                                  const config::OidcCfg& cfg);

}  // namespace quillbeck::oidc
