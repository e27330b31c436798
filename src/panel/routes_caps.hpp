#pragma once
// GET/POST /api/caps and DELETE /api/caps/{id} over caps.toml (through the caps editor; the
// engine picks edits up from its caps watcher), and GET /api/forecast from the engine's snapshot.
// Non-administrators see and change only the caps of their own teams.
#include <nlohmann/json.hpp>

#include "http/router.hpp"
#include "panel/state.hpp"
#include "policy/types.hpp"

namespace quillbeck::panel::routes {

void mount_cap_routes(http::Router& router, const AppState& state);
void mount_forecast_route(http::Router& router, const AppState& state);

// A cap as the panel lists it: sorted keys, the period in days, hours or seconds, "reset" only
// when not rolling and "team_id" only when set.
nlohmann::json cap_json(const policy::Cap& cap);

}  // namespace quillbeck::panel::routes
