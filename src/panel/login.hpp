#pragma once
// The panel's own sign-in: the sign-in state, GET /api/auth/check, password login, first-run
// setup with the bootstrap token, logout, and the session cookie they issue and read.
//
// Handlers run on their connection's task and share only AppState. Log lines go to the target
// "quillbeck_panel::login".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/state.hpp"
#include "auth/users.hpp"
#include "core/json_strict.hpp"
#include "http/handler.hpp"
#include "panel/state.hpp"

namespace quillbeck::panel {

inline constexpr const char* kLoginLogTarget = "quillbeck_panel::login";

// The body of login and setup; the name is used exactly as sent.
struct Credentials {
  std::string username;
  std::string password;
};

namespace login {

// open, login or setup, from the user count (a failed count is taken as zero), auth_mode and the
// bind value of the current configuration snapshot.
http::Task<auth::AuthState> current_auth_state(const AppState& state);

// Creates a session for the user and answers `status` with the session cookie and {"ok":true};
// 500 "session failed" without a cookie when the session cannot be stored.
http::Task<http::Response> issue_session_response(const AppState& state, std::int64_t user_id,
                                                  bool secure, http::bhttp::status status);

// The verified session id of the first `quillbeck_session` piece of the first cookie header.
std::optional<std::string> session_id_from_cookies(const http::bhttp::fields& headers,
                                                   std::string_view secret);

// "quillbeck_session=<value>; HttpOnly; SameSite=Strict; Path=/; Max-Age=<n>[; Secure]".
std::string set_cookie_header(std::string_view value, std::int64_t max_age, bool secure);

// The signed-in user's role, or none (no cookie, bad signature, unknown or expired session,
// missing user, store error).
http::Task<std::optional<auth::Role>> current_session_role(const AppState& state,
                                                           const http::bhttp::fields& headers);

// The bind value parses as an IPv4 address in 127.0.0.0/8 or as ::1.
bool bound_loopback(std::string_view bind);

// The route handlers.
http::Task<http::Response> auth_check(AppState state, http::Request& req);
http::Task<http::Response> login(AppState state, http::Request& req);
http::Task<http::Response> setup(AppState state, http::Request& req);
http::Task<http::Response> logout(AppState state, http::Request& req);

}  // namespace login
}  // namespace quillbeck::panel

namespace quillbeck::core {
template <>
struct JsonValue<panel::Credentials> {
  static Result<panel::Credentials, JsonReadError> read(const nlohmann::json& v,
                                                        std::string_view path);
};
}  // namespace quillbeck::core
