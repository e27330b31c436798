#pragma once
// Users and their roles (administrators only), under the last-administrator rule.
#include "http/router.hpp"
#include "panel/state.hpp"

namespace quillbeck::panel::routes {

void mount_users(http::Router& router, const AppState& state);

}  // namespace quillbeck::panel::routes
