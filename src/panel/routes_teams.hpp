#pragma once
// Teams, memberships and agent assignments (administrators only).
#include "http/router.hpp"
#include "panel/state.hpp"

namespace quillbeck::panel::routes {

void mount_teams(http::Router& router, const AppState& state);

}  // namespace quillbeck::panel::routes
