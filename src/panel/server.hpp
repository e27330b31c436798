#pragma once
// The panel router: the sign-in, health and live-event routes, the data route groups, the
// entry-page fallback, and the five guards every request meets, outermost first: client context,
// access guard, CSRF store, CSRF guard, session guard. A GET route also answers HEAD; a path
// asked with a method it does not list gets 405 with `Allow` (after the guards).
#include "http/browser_guard.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"
#include "panel/state.hpp"

namespace quillbeck::panel::server {

// The frozen router with the state applied; safe to call from any thread. `names`: the Host rule
// of the listener (see loopback::require_own_names); the default checks nothing.
http::Handler build_router(AppState state, http::HostRule names = {});

// Adds every route and the fallback, without the guards (build_router's first half); tests list
// the routes from it.
void mount_routes(http::Router& router, const AppState& state);

}  // namespace quillbeck::panel::server
