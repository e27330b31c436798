/*
 * Registers the panel's data routes on a router, one function per route group. Each function
 * passes the router and the state straight on to the group's own registration code in routes, and
 * mount_all calls them one after another, so a caller can mount everything or a single group.
 */
#include "panel/data_routes.hpp"

#include "panel/routes_approvals.hpp"
#include "panel/routes_caps.hpp"
#include "panel/routes_gateway.hpp"
#include "panel/routes_keys.hpp"
#include "panel/routes_kill_switch.hpp"
#include "panel/routes_listings.hpp"
#include "panel/routes_settings.hpp"
#include "panel/routes_spend.hpp"
#include "panel/routes_teams.hpp"
#include "panel/routes_users.hpp"

// The groups whose handlers are not built yet mount nothing: their paths reach the entry-page
// fallback behind the guards. Each group's handlers replace its empty body here.
namespace quillbeck::panel::data_routes {

void mount_kill_switch(http::Router& router, const AppState& state) {
  routes::mount_kill_switch_routes(router, state);
}
// The forecast has its own registration function, so both calls are needed to cover the group.
void mount_spend(http::Router& router, const AppState& state) {
  routes::mount_spend_routes(router, state);
  routes::mount_forecast_route(router, state);
}
void mount_approvals(http::Router& router, const AppState& state) {
  routes::mount_approval_routes(router, state);
}
void mount_anomalies(http::Router& router, const AppState& state) {
  routes::mount_listings(router, state);
}
void mount_caps(http::Router& router, const AppState& state) {
  routes::mount_cap_routes(router, state);
}
// The routes qualifier is needed: without it the call would find this function itself and recurse
// without end. The same goes for keys, settings, teams and users.
void mount_gateway(http::Router& router, const AppState& state) {
  routes::mount_gateway(router, state);
}
void mount_keys(http::Router& router, const AppState& state) { routes::mount_keys(router, state); }
void mount_settings(http::Router& router, const AppState& state) {
  routes::mount_settings(router, state);
}
void mount_teams(http::Router& router, const AppState& state) {
  routes::mount_teams(router, state);
}
void mount_users(http::Router& router, const AppState& state) {
  routes::mount_users(router, state);
}

// A new group is served through this function only once it is added here.
void mount_all(http::Router& router, const AppState& state) {
  mount_kill_switch(router, state);
  mount_spend(router, state);
  mount_approvals(router, state);
  mount_anomalies(router, state);
  mount_caps(router, state);
  mount_gateway(router, state);
  mount_keys(router, state);
  mount_settings(router, state);
  mount_teams(router, state);
  mount_users(router, state);
}

}  // namespace quillbeck::panel::data_routes
