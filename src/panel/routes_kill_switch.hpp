#pragma once
// GET/POST /api/kill_switch: the engine's global switch and the per-agent switches of the shared
// KillSwitchMap. Every change is announced as a kill_switch_changed live event.
#include "http/router.hpp"
#include "panel/state.hpp"

namespace quillbeck::panel::routes {

void mount_kill_switch_routes(http::Router& router, const AppState& state);

}  // namespace quillbeck::panel::routes
