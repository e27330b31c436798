/*
 * Adapts the oidc component to the panel: each route builds an OidcState from AppState, awaits the
 * component's handler and converts its answer with to_response. The callback first needs the
 * ClientContext of an earlier layer and a readable query, and answers by itself when either is
 * missing.
 */
#include "panel/oidc_routes.hpp"

#include "panel/client_context.hpp"

namespace quillbeck::panel {

oidc::OidcState oidc_state(const AppState& state) {
  return oidc::OidcState{state.config, state.oidc_flows, state.users,
                         state.teams,  state.sessions,   state.session_secret};
}

http::Response to_response(const oidc::OidcAnswer& answer) {
  http::Response r(static_cast<http::bhttp::status>(answer.status));
  for (const auto& [name, value] : answer.headers) {
    // One header that cannot be set discards the whole answer, so a redirect never goes out with
    // some of its headers lost.
    if (!r.set(name, value))
      return http::Response::empty(http::bhttp::status::internal_server_error);
  }
  r.message.body() = answer.body;
  return r;
}

void mount_oidc_routes(http::Router& router, const AppState& state) {
  router.get("/api/auth/oidc/login", [state](http::Request&) -> http::Task<http::Response> {
    auto answer = co_await oidc::oidc_login(oidc_state(state));
    co_return to_response(answer);
  });
  router.get("/api/auth/oidc/callback", [state](http::Request& req) -> http::Task<http::Response> {
    const auto* ctx = req.ext().get<ClientContext>();
    if (ctx == nullptr) co_return http::Response::empty(http::bhttp::status::internal_server_error);
    const bool secure = ctx->secure;
    auto query = http::query_as<oidc::CallbackQuery>(req, oidc::read_callback_query);
    if (!query) co_return std::move(query).error();
    auto answer = co_await oidc::oidc_callback(oidc_state(state), secure, std::move(*query));
    co_return to_response(answer);
  });
}

}  // namespace quillbeck::panel
