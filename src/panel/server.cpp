/*
 * Puts the panel's HTTP surface together: first the routes and the fallback, then the guards
 * around them. Each handler that needs state holds its own copy, so it does not depend on the
 * caller's. The finished router is turned into a single handler, after which nothing more can be
 * added here.
 */
#include "panel/server.hpp"

#include "http/router.hpp"
#include "panel/assets.hpp"
#include "panel/auth.hpp"
#include "panel/client_context.hpp"
#include "panel/data_routes.hpp"
#include "panel/login.hpp"
#include "panel/loopback.hpp"
#include "panel/oidc_routes.hpp"
#include "panel/ws.hpp"

namespace quillbeck::panel::server {

namespace {

// A handler of the sign-in module with the state bound.
template <class F>
http::Handler bind(const AppState& state, F f) {
  return [state, f](http::Request& req) { return f(state, req); };
}

}  // namespace

void mount_routes(http::Router& router, const AppState& state) {
  router.get("/api/health", [](http::Request&) -> http::Task<http::Response> {
    co_return http::Response::text(http::bhttp::status::ok, "ok");
  });
  router.get("/api/auth/check", bind(state, &login::auth_check));
  router.post("/api/auth/setup", bind(state, &login::setup));
  router.post("/api/auth/login", bind(state, &login::login));
  router.post("/api/auth/logout", bind(state, &login::logout));
  mount_oidc_routes(router, state);
  data_routes::mount_all(router, state);
  router.get("/api/events", bind(state, &ws::ws_handler));
  router.fallback(&spa_or_asset);
}

http::Handler build_router(AppState state, http::HostRule names) {
  http::Router router;
  mount_routes(router, state);
  // A layer added later wraps those added earlier, so a request meets these from the bottom up,
  // the Host rule first. The CSRF store layer must therefore come after the CSRF guard, which is
  // given no store of its own.
  router.layer(auth_layers::require_session(state));
  router.layer(auth_layers::require_csrf());
  router.layer(auth_layers::csrf_store_layer(state.csrf));
  router.layer(loopback::require_access(state));
  router.layer(client_context::layer(state));
  router.layer(loopback::require_own_names(std::move(names)));
  return std::move(router).handler();
}

}  // namespace quillbeck::panel::server
