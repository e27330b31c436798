/*
 * Looks each group up in a configured table and combines the hits: the smallest enumerator for the
 * role, a sorted list for the teams. Groups without an entry are skipped.
 */
#include "oidc/mapping.hpp"

#include <algorithm>

namespace quillbeck::oidc {

auth::Role map_groups_to_role(const std::vector<std::string>& groups, const config::OidcCfg& cfg) {
  // Starting from viewer covers both an empty list and one without a match.
  auth::Role best = auth::Role::kViewer;
  for (const auto& g : groups) {
    auto it = cfg.group_role_map.find(g);
    if (it == cfg.group_role_map.end()) continue;
    // parse_role is exact: "admin" and "member" are themselves, anything else viewer.
    best = std::min(best, auth::parse_role(it->second));  // enumerators run most to least
  }
  return best;
}

std::vector<std::string> map_groups_to_team_names(const std::vector<std::string>& groups,
                                                  const config::OidcCfg& cfg) {
  std::vector<std::string> names;
  for (const auto& g : groups) {
    auto it = cfg.group_team_map.find(g);
    if (it != cfg.group_team_map.end()) names.push_back(it->second);
  }
  // std::unique drops only neighbours, so sorting comes first: ops, dev, ops gives dev, ops.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace quillbeck::oidc
