#pragma once
// Read-only listings: GET /api/anomalies and GET /api/ratelimits.
#include "http/router.hpp"
#include "panel/state.hpp"

namespace quillbeck::panel::routes {

void mount_listings(http::Router& router, const AppState& state);

}  // namespace quillbeck::panel::routes
