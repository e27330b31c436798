/*
 * Checks credentials, issues and reads back signed session cookies, and creates the first
 * administrator. Sign-in and first setup follow the same path: take the client context from the
 * request, read the JSON body, open an attempt with the login limiter for the client's address,
 * and end in issue_session_response. A refused guess marks the attempt as failed and an accepted
 * one releases it. The cookie carries a signed session id; the role is looked up afresh through
 * the session and the user.
 */
#include "panel/login.hpp"

#include <nlohmann/json.hpp>

#include "auth/cookie.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/json_body.hpp"
#include "panel/client_context.hpp"

namespace quillbeck::core {
Result<panel::Credentials, JsonReadError> JsonValue<panel::Credentials>::read(
    const nlohmann::json& v, std::string_view path) {
  JsonRecordReader r(v, std::string(path), {"username", "password"});
  panel::Credentials c;
  r.req("username", c.username);
  r.req("password", c.password);
  return r.finish(std::move(c));
}
}  // namespace quillbeck::core

namespace quillbeck::panel::login {

namespace {

using http::Response;
using http::bhttp::status;

auto log() { return core::logger(kLoginLogTarget); }

Response plain(status s, std::string body) { return Response::text(s, std::move(body)); }

// Characters counted as Unicode scalar values; the JSON reader has already checked the UTF-8.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Skips UTF-8 continuation bytes, which have the form 10xxxxxx: "é" is C3 A9, where C3 counts
    // and A9 does not, giving 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

bool bound_loopback(std::string_view bind) { return auth::state::is_loopback_bind(bind); }

// Worked out anew on each call from the user count, the auth mode and the bind value, so the
// answer can change once the first user exists.
http::Task<auth::AuthState> current_auth_state(const AppState& state) {
  auto count = co_await state.users.count();
  const std::int64_t users = count ? *count : 0;
  auto cfg = state.config.load();
  co_return auth::state::resolve(cfg->listeners.panel.auth_mode, users,
                                 bound_loopback(cfg->listeners.panel.bind));
}

// A bad cookie, a failed lookup, a missing session and a deleted user all give no role, so callers
// cannot tell them apart. The role comes from the user record, not the session, so a role change
// shows on the next call.
http::Task<std::optional<auth::Role>> current_session_role(const AppState& state,
                                                           const http::bhttp::fields& headers) {
  auto id = session_id_from_cookies(headers, *state.session_secret);
  if (!id) co_return std::nullopt;
  auto session = co_await state.sessions.validate(std::move(*id));
  if (!session || !*session) co_return std::nullopt;
  auto user = co_await state.users.find_by_id((*session)->user_id);
  if (!user || !*user) co_return std::nullopt;
  co_return (*user)->role;
}

http::Task<Response> issue_session_response(const AppState& state, std::int64_t user_id,
                                            bool secure, status s) {
  const std::int64_t max_age = state.config.load()->auth.session_ttl_secs;
  auto session = co_await state.sessions.create(user_id);
  if (!session) {
    log()->error("session create: {}", session.error().to_string());
    co_return plain(status::internal_server_error, "session failed");
  }
  Response r = Response::json(s, R"({"ok":true})");
  (void)r.set(
      http::bhttp::field::set_cookie,
      set_cookie_header(auth::cookie::sign(session->id, *state.session_secret), max_age, secure));
  co_return r;
}

http::Task<Response> auth_check(AppState state, http::Request& req) {
  const auto mode = co_await current_auth_state(state);
  auto token = state.csrf->issue();
  if (!token) co_return Response::empty(status::internal_server_error);
  auto role = co_await current_session_role(state, req.headers());
  nlohmann::ordered_json body;
  body["csrf_token"] = *token;
  body["mode"] = auth::as_str(mode);
  body["role"] = role ? nlohmann::ordered_json(auth::as_str(*role)) : nlohmann::ordered_json();
  body["sso_enabled"] = state.config.load()->auth.oidc.enabled;
  body["user"] = nullptr;
  co_return Response::json(status::ok, body.dump());
}

http::Task<Response> login(AppState state, http::Request& req) {
  const auto* ctx = req.ext().get<ClientContext>();
  if (ctx == nullptr) co_return Response::empty(status::internal_server_error);
  auto creds = co_await http::json_as<Credentials>(req);
  if (!creds) co_return std::move(creds).error();

  // Opened after the body has been read, so malformed JSON uses up no attempt.
  auto attempt = state.login_limiter->begin(ctx->ip);
  if (!attempt) co_return plain(status::too_many_requests, "too many attempts");

  auto user =
      co_await state.users.verify_login(std::move(creds->username), std::move(creds->password));
  if (!user) {
    log()->error("login verify: {}", user.error().to_string());
    co_return plain(status::internal_server_error, "login failed");
  }
  // The outer result reports a failed lookup and the inner one a mismatch; of the two, the
  // mismatch is what calls fail().
  if (!*user) {
    attempt->fail();
    co_return plain(status::unauthorized, "invalid credentials");
  }
  attempt->release();
  co_return co_await issue_session_response(state, (*user)->id, ctx->secure, status::ok);
}

http::Task<Response> setup(AppState state, http::Request& req) {
  const auto* ctx = req.ext().get<ClientContext>();
  if (ctx == nullptr) co_return Response::empty(status::internal_server_error);
  const ClientContext client = *ctx;
  std::optional<std::string> provided;
  if (auto it = req.headers().find("x-bootstrap-token");
      it != req.headers().end() && core::is_visible_ascii(it->value())) {
    provided = std::string(it->value());
  }
  auto creds = co_await http::json_as<Credentials>(req);
  if (!creds) co_return std::move(creds).error();

  auto attempt = state.login_limiter->begin(client.ip);
  if (!attempt) co_return plain(status::too_many_requests, "too many attempts");

  if (!client_context::is_loopback(client.ip) && !state.bootstrap->verify(provided)) {
    attempt->fail();
    co_return plain(status::forbidden, "invalid or missing bootstrap token");
  }

  // From the count of users to the consumption of the token, one setup at a time.
  auto held = co_await state.setup_gate->acquire();
  if (!held) co_return plain(status::internal_server_error, "create failed");

  // Counted inside the gate: two setups at once could otherwise both see zero users and both
  // create an administrator. One that passed the token check earlier and then waited is stopped
  // here.
  auto count = co_await state.users.count();
  if (!count) co_return plain(status::internal_server_error, "create failed");
  if (*count > 0) {
    attempt->fail();
    co_return plain(status::conflict, "already initialized");
  }
  const auto min_len = state.config.load()->auth.min_password_len;
  if (char_count(creds->password) < min_len) {
    attempt->fail();
    co_return plain(status::bad_request,
                    "password must be >= " + std::to_string(min_len) + " chars");
  }
  attempt->release();
  auto user = co_await state.users.create(std::move(creds->username), std::move(creds->password),
                                          auth::Role::kAdmin);
  if (!user) {
    log()->error("setup create: {}", user.error().to_string());
    co_return plain(status::internal_server_error, "create failed");
  }
  // Reached only after the user exists, so a failed create leaves the token usable for another
  // try.
  state.bootstrap->consume();
  // Frees the gate before the session is created, which does not need it.
  held.reset();
  co_return co_await issue_session_response(state, user->id, client.secure, status::ok);
}

http::Task<Response> logout(AppState state, http::Request& req) {
  // Without a valid cookie there is nothing to delete, and the reply is the same; the empty cookie
  // with zero lifetime makes the browser drop its own.
  if (auto id = session_id_from_cookies(req.headers(), *state.session_secret)) {
    auto ignored = co_await state.sessions.delete_session(std::move(*id));
    (void)ignored;
  }
  Response r = Response::json(status::ok, R"({"ok":true})");
  (void)r.set(http::bhttp::field::set_cookie, set_cookie_header("", 0, false));
  co_return r;
}

}  // namespace quillbeck::panel::login
