/*
 * Builds middleware that either answers a request with an empty error or hands it on to `next`.
 * The client guard relies on a ClientContext attached by an earlier layer and looks up the sign-in
 * state per request, while the names guard needs only its own rule and the request's headers.
 */
#include "panel/loopback.hpp"

#include "panel/client_context.hpp"
#include "panel/login.hpp"

namespace quillbeck::panel::loopback {

http::Middleware require_access(AppState state) {
  return [state = std::move(state)](http::Request& req,
                                    const http::Handler& next) -> http::Task<http::Response> {
    using http::bhttp::status;
    const auto* ctx = req.ext().get<ClientContext>();
    if (ctx == nullptr) co_return http::Response::empty(status::internal_server_error);
    if (!ctx->trusted) co_return http::Response::empty(status::forbidden);
    // Loopback clients pass before the sign-in state is looked up, which saves them the user
    // count.
    if (client_context::is_loopback(ctx->ip)) co_return co_await next(req);
    if (co_await login::current_auth_state(state) == auth::AuthState::kOpen) {
      co_return http::Response::empty(status::forbidden);
    }
    co_return co_await next(req);
  };
}

http::Middleware require_own_names(http::HostRule rule) {
  return [rule = std::move(rule)](http::Request& req,
                                  const http::Handler& next) -> http::Task<http::Response> {
    using http::bhttp::status;
    using http::bhttp::verb;
    if (!rule.check) co_return co_await next(req);
    const std::string_view host = req.header(http::bhttp::field::host);
    if (!http::host_allowed(rule, host)) co_return http::Response::empty(status::forbidden);
    const auto m = req.method();
    if (m != verb::get && m != verb::head && m != verb::options) {
      const auto& headers = req.headers();
      // Only an Origin that is present is compared; a request without one, as command-line clients
      // usually send, passes on its Host alone.
      if (auto it = headers.find(http::bhttp::field::origin);
          it != headers.end() && !http::is_own_origin(it->value(), host)) {
        co_return http::Response::empty(status::forbidden);
      }
    }
    co_return co_await next(req);
  };
}

}  // namespace quillbeck::panel::loopback
