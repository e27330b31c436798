#pragma once
// Virtual-key routes: GET/POST /api/keys and DELETE /api/keys/{id}, on auth.toml only.
#include "http/router.hpp"
#include "panel/state.hpp"

namespace quillbeck::panel::routes {

void mount_keys(http::Router& router, const AppState& state);

}  // namespace quillbeck::panel::routes
