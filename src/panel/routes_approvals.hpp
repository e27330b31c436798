#pragma once
// GET /api/approvals (expiry first, then the pending approvals and the grants) and
// POST /api/approvals/{id}/resolve (grant or deny one pending approval).
#include <nlohmann/json.hpp>
#include <string_view>

#include "http/router.hpp"
#include "panel/state.hpp"
#include "policy/approval_store.hpp"

namespace quillbeck::panel::routes {

void mount_approval_routes(http::Router& router, const AppState& state);

// The stored scope text as JSON; {} when it is not JSON.
nlohmann::json parse_scope(std::string_view text);
// The listing's records, keys in declared order.
nlohmann::ordered_json approval_summary(const policy::approval_store::ApprovalRow& row);
nlohmann::ordered_json grant_summary(const policy::approval_store::GrantRow& row);

}  // namespace quillbeck::panel::routes
