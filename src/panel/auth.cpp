/*
 * Builds the middlewares that stand between a request and the panel's handlers, handing results on
 * through the request's extensions. The CSRF guard relies on the store layer having run first:
 * with no store attached it refuses every method except GET, HEAD and OPTIONS. The session guard
 * turns a cookie into a session, then a user with teams, which session_user later reads back. A
 * null user there means an exempt path or a loopback client before the first account.
 */
#include "panel/auth.hpp"

#include <array>

#include "core/text.hpp"
#include "panel/client_context.hpp"
#include "panel/login.hpp"

namespace quillbeck::panel::auth_layers {

namespace {
using http::Response;
using http::bhttp::status;
using http::bhttp::verb;

constexpr std::array<std::string_view, 7> kExempt = {
    "/api/health",      "/api/auth/check",      "/api/auth/setup",         "/api/auth/login",
    "/api/auth/logout", "/api/auth/oidc/login", "/api/auth/oidc/callback",
};
}  // namespace

bool is_exempt(std::string_view path) {
  // The trailing slash matters: "/api" passes here, while "/api/auth/login/" goes on to the list,
  // matches no entry and needs a session.
  if (!path.starts_with("/api/")) return true;
  for (auto p : kExempt) {
    if (p == path) return true;
  }
  return false;
}

const ResolvedSessionUser* session_user(const http::Request& req) {
  return req.ext().get<ResolvedSessionUser>();
}

http::Middleware csrf_store_layer(std::shared_ptr<CsrfStore> store) {
  return [store = std::move(store)](http::Request& req,
                                    const http::Handler& next) -> http::Task<Response> {
    req.ext().insert(CsrfStoreRef{store});
    co_return co_await next(req);
  };
}

http::Middleware require_csrf() {
  return [](http::Request& req, const http::Handler& next) -> http::Task<Response> {
    const auto m = req.method();
    if (m == verb::get || m == verb::head || m == verb::options) co_return co_await next(req);
    auto it = req.headers().find("x-csrf-token");
    if (it == req.headers().end() || !core::is_visible_ascii(it->value())) {
      co_return Response::empty(status::forbidden);
    }
    const auto* ref = req.ext().get<CsrfStoreRef>();
    // A missing store counts as a failed check, so a wrongly ordered layer refuses the request
    // instead of skipping verification.
    if (ref == nullptr || !ref->store || !ref->store->verify(it->value())) {
      co_return Response::empty(status::forbidden);
    }
    co_return co_await next(req);
  };
}

http::Middleware require_session(AppState state) {
  return [state = std::move(state)](http::Request& req,
                                    const http::Handler& next) -> http::Task<Response> {
    // A user attached by anyone before this layer is never trusted.
    req.ext().remove<ResolvedSessionUser>();
    if (is_exempt(req.path())) co_return co_await next(req);
    auto count = co_await state.users.count();
    // A failed count must not be read as zero, which would let loopback clients in without a
    // session.
    if (!count) co_return Response::empty(status::internal_server_error);
    if (*count == 0) {
      const auto* ctx = req.ext().get<ClientContext>();
      if (ctx != nullptr && client_context::is_loopback(ctx->ip)) co_return co_await next(req);
      co_return Response::empty(status::unauthorized);
    }
    auto id = login::session_id_from_cookies(req.headers(), *state.session_secret);
    if (!id) co_return Response::empty(status::unauthorized);
    auto session = co_await state.sessions.validate(std::move(*id));
    // The outer test catches a failed lookup, the inner one a session that was not found; both
    // answer 401.
    if (!session || !*session) co_return Response::empty(status::unauthorized);
    auto user = co_await state.users.find_by_id((*session)->user_id);
    if (!user || !*user) co_return Response::empty(status::unauthorized);
    auto teams = co_await state.teams.team_ids_for((*user)->id);
    // If the team lookup fails the request still proceeds, but with no teams: a member then fails
    // team checks, while an admin is unaffected.
    req.ext().insert(ResolvedSessionUser{(*user)->id, (*user)->role,
                                         teams ? std::move(*teams) : std::vector<std::int64_t>{}});
    co_return co_await next(req);
  };
}

}  // namespace quillbeck::panel::auth_layers
