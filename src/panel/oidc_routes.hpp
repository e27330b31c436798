#pragma once
// Mounts OpenID Connect sign-in (the oidc component) on the panel router: GET
// /api/auth/oidc/login and GET /api/auth/oidc/callback, with the panel's state and the client
// context's HTTPS flag for the session cookie.
#include "http/router.hpp"
#include "oidc/handlers.hpp"
#include "panel/state.hpp"

namespace quillbeck::panel {

// The part of AppState the sign-in handlers use.
oidc::OidcState oidc_state(const AppState& state);
// The handlers' answer as an HTTP answer: status, headers in their order, body.
http::Response to_response(const oidc::OidcAnswer& answer);

void mount_oidc_routes(http::Router& router, const AppState& state);

}  // namespace quillbeck::panel
