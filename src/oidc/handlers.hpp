#pragma once
// The two routes of OpenID Connect sign-in, written over plain inputs so that the panel's router
// mounts them with a thin adapter:
//
//   GET /api/auth/oidc/login     oidc_login(state)                   -> 302 to the provider
//   GET /api/auth/oidc/callback  oidc_callback(state, secure, query) -> 302 to "/" with the
//                                                                       session cookie
//
// Each returns an OidcAnswer, which the adapter turns into the HTTP answer as it stands: status,
// headers in order (Set-Cookie before Location), body. Failures are plain-text answers and never
// set a cookie. Settings are read from the configuration snapshot at every request; the provider
// is discovered afresh every time. Both handlers are coroutines that may run on any executor and
// concurrently; they share only the handles in OidcState.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/sessions.hpp"
#include "auth/teams.hpp"
#include "auth/users.hpp"
#include "config/handle.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "http/extract.hpp"
#include "oidc/flow_store.hpp"

namespace quillbeck::oidc {

// The log target of both routes.
inline constexpr const char* kLogTarget = "quillbeck_panel::oidc";

// What the handlers use of the panel's shared state; every member is a cheap shared handle.
struct OidcState {
  config::ConfigHandle config;
  std::shared_ptr<OidcFlowStore> flows;
  auth::UserStore users;
  auth::TeamStore teams;
  auth::SessionStore sessions;
  std::shared_ptr<const std::string> session_secret;          // signs the session cookie
  const core::Clock* clock = &core::SystemClock::instance();  // ID-token expiry
};

struct OidcAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order to send
  std::string body;

  // A plain-text answer ("text/plain; charset=utf-8").
  static OidcAnswer text(unsigned status, std::string body);
  std::optional<std::string> header(std::string_view name) const;  // first, exact name
};

// The query of the callback; percent-encoding already decoded. Other parameters are ignored.
struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};

// Reads CallbackQuery from the query parameters (for http::query_as; the framework refuses a
// parameter given twice before this runs).
core::Result<CallbackQuery, std::string> read_callback_query(const http::QueryParams& q);

boost::asio::awaitable<OidcAnswer> oidc_login(OidcState state);

// `secure`: the request reached the panel over HTTPS through a trusted proxy.
boost::asio::awaitable<OidcAnswer> oidc_callback(OidcState state, bool secure, CallbackQuery query);

// Opens a session for the user and answers 302 to "/" with the session cookie (SameSite=Lax);
// 500 "session failed" when the session cannot be stored.
boost::asio::awaitable<OidcAnswer> mint_session_and_redirect(const OidcState& state,
                                                             std::int64_t user_id, bool secure);

}  // namespace quillbeck::oidc
