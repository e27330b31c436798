#pragma once
// Gateway routes: GET/PUT /api/gateway (the running gateway first, then gateway.toml).
#include "http/router.hpp"
#include "panel/state.hpp"

namespace quillbeck::panel::routes {

void mount_gateway(http::Router& router, const AppState& state);

}  // namespace quillbeck::panel::routes
