#pragma once
// Where the panel's data routes are mounted: one registration function per route group, called
// by build_router in this order. Each adds its group's paths and methods to the router; every
// handler gets the AppState (captured) and the request, from which it takes the session user
// (auth_layers::session_user: absent only while no account exists, for loopback clients), the
// client context, path parameters, the query and the JSON body (http/json_body.hpp, 2 MiB).
//
// The role checks live in panel/authz.hpp. The gateway group's GET and PUT read the session user
// as well: GET masks header values for non-administrators and PUT requires an administrator.
#include "http/router.hpp"
#include "panel/state.hpp"

namespace quillbeck::panel::data_routes {

// GET/POST /api/kill_switch.
void mount_kill_switch(http::Router& router, const AppState& state);
// GET /api/spend/{period_total,per_agent,recent,per_app,series,by_model,by_provider,by_key,
// outcomes,latency,export.csv,events} and GET /api/forecast.
void mount_spend(http::Router& router, const AppState& state);
// GET /api/approvals, POST /api/approvals/{id}/resolve.
void mount_approvals(http::Router& router, const AppState& state);
// GET /api/anomalies and GET /api/ratelimits.
void mount_anomalies(http::Router& router, const AppState& state);
// GET/POST /api/caps, DELETE /api/caps/{id} (GET /api/ratelimits is mounted by mount_anomalies).
void mount_caps(http::Router& router, const AppState& state);
// GET/PUT /api/gateway.
void mount_gateway(http::Router& router, const AppState& state);
// GET/POST /api/keys, DELETE /api/keys/{id}.
void mount_keys(http::Router& router, const AppState& state);
// GET/PUT /api/config/alerts, POST /api/alerts/test, GET/PUT /api/labels.
void mount_settings(http::Router& router, const AppState& state);
// /api/teams, /api/teams/{id}, /api/teams/{id}/members[/{user_id}],
// /api/agent_assignments[/{agent_id}].
void mount_teams(http::Router& router, const AppState& state);
// GET /api/users, POST /api/users/{username}/role.
void mount_users(http::Router& router, const AppState& state);

// All of the above, in order.
void mount_all(http::Router& router, const AppState& state);

}  // namespace quillbeck::panel::data_routes
