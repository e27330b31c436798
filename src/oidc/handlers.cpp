/*
 * Runs the two halves of an OpenID Connect sign-in as coroutines that turn plain inputs into an
 * OidcAnswer. The login half discovers the provider, draws fresh secrets, parks the verifier and
 * nonce in state.flows under the state value and redirects the browser. The callback half takes
 * that entry back, exchanges the code, validates the ID token against the parked nonce, provisions
 * the user and teams and ends with a session cookie. The flow store links the halves, so a
 * callback succeeds only after a login that used the same store.
 */
#include "oidc/handlers.hpp"

#include <boost/asio/this_coro.hpp>

#include "auth/cookie.hpp"
#include "core/log.hpp"
#include "oidc/id_token.hpp"
#include "oidc/mapping.hpp"
#include "oidc/provider.hpp"
#include "oidc/provision.hpp"

namespace quillbeck::oidc {
namespace {

namespace asio = boost::asio;

OidcAnswer redirect(std::string location) {
  OidcAnswer a;
  a.status = 302;
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

auto log() { return core::logger(kLogTarget); }

}  // namespace

OidcAnswer OidcAnswer::text(unsigned status, std::string body) {
  OidcAnswer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  a.body = std::move(body);
  return a;
}

// The comparison is case-sensitive, so asking for "location" misses "Location". The value is
// returned as a copy and does not depend on the answer staying alive.
std::optional<std::string> OidcAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// An absent parameter stays nullopt, which the callback tells apart from an empty string. Nothing
// here produces the error branch of the result.
core::Result<CallbackQuery, std::string> read_callback_query(const http::QueryParams& q) {
  CallbackQuery out;
  if (auto v = q.get("code")) out.code = std::string(*v);
  if (auto v = q.get("state")) out.state = std::string(*v);
  if (auto v = q.get("error")) out.error = std::string(*v);
  return out;
}

asio::awaitable<OidcAnswer> oidc_login(OidcState state) {
  // Copies the section, so the whole request works from one set of settings even if the
  // configuration changes while the coroutine is suspended.
  const config::OidcCfg cfg = state.config.load()->auth.oidc;
  if (!cfg.enabled) co_return OidcAnswer::text(404, "sso disabled");
  auto executor = co_await asio::this_coro::executor;
  auto client = http_client(executor);
  if (!client) {
    log()->error("oidc http client: {}", client.error().to_string());
    co_return OidcAnswer::text(500, "sso client error");
  }
  auto provider = co_await build_client(cfg, std::move(*client));
  if (!provider) {
    log()->error("oidc discovery failed: {}", provider.error());
    co_return OidcAnswer::text(502, "sso provider unreachable");
  }
  auto secrets = new_flow_secrets();
  if (!secrets) {
    // The random source failing is no fault of the provider; the sign-in cannot start.
    log()->error("oidc random source: {}", secrets.error().to_string());
    co_return OidcAnswer::text(500, "sso client error");
  }
  // The URL must be built before the insert, which moves the verifier and nonce out of the
  // secrets. Inserting after the last failure exit means that an aborted start leaves no entry
  // behind.
  std::string url = authorization_url(*provider, cfg.scopes, *secrets);
  state.flows->insert(secrets->state, std::move(secrets->pkce_verifier), std::move(secrets->nonce));
  co_return redirect(std::move(url));
}

asio::awaitable<OidcAnswer> oidc_callback(OidcState state, bool secure, CallbackQuery query) {
  const config::OidcCfg cfg = state.config.load()->auth.oidc;
  if (!cfg.enabled) co_return OidcAnswer::text(404, "sso disabled");
  // This check and the next come before the state is taken, so a callback refused here does not
  // use up the pending login.
  if (query.error) co_return OidcAnswer::text(400, "sso error: " + *query.error);
  if (!query.code || !query.state) co_return OidcAnswer::text(400, "missing code/state");
  // Taking removes the entry: whatever fails from here on, a second callback with the same state
  // gets 400 and the user must start again.
  auto pending = state.flows->take(*query.state);
  if (!pending) co_return OidcAnswer::text(400, "unknown or expired state");

  auto executor = co_await asio::this_coro::executor;
  auto client = http_client(executor);
  if (!client) {
    log()->error("oidc http client: {}", client.error().to_string());
    co_return OidcAnswer::text(500, "sso client error");
  }
  // The client is passed without a move, unlike in oidc_login, because the code exchange below
  // still needs it.
  auto provider = co_await build_client(cfg, *client);
  if (!provider) {
    log()->error("oidc discovery failed: {}", provider.error());
    co_return OidcAnswer::text(502, "sso provider unreachable");
  }
  if (!provider->metadata.token_endpoint) {
    log()->error("oidc exchange config error: {}",
                 "the provider's discovery document names no token endpoint");
    co_return OidcAnswer::text(500, "sso misconfigured");
  }
  auto tokens = co_await exchange_code(*provider, std::move(*client), std::move(*query.code),
                                       std::move(pending->pkce_verifier));
  if (!tokens) {
    log()->error("oidc code exchange failed: {}", tokens.error());
    co_return OidcAnswer::text(401, "sso code exchange failed");
  }
  if (!tokens->id_token) co_return OidcAnswer::text(401, "no id token in response");
  auto claims =
      validate_id_token(*tokens->id_token, provider->verifier(*state.clock), pending->nonce);
  if (!claims) {
    log()->warn("oidc id-token validation failed: {}", claims.error());
    co_return OidcAnswer::text(401, "sso token invalid");
  }
  // An address the provider says it has not verified is no better than none.
  if (!claims->email || claims->email_unverified) {
    co_return OidcAnswer::text(401, "id token has no email claim");
  }
  const auth::Role role = map_groups_to_role(claims->groups, cfg);
  std::vector<std::string> team_names = map_groups_to_team_names(claims->groups, cfg);
  auto user =
      co_await provision_oidc_user(state.users, *claims->email, role, std::move(team_names));
  if (!user) {
    log()->error("oidc provisioning failed: {}", user.error().to_string());
    co_return OidcAnswer::text(500, "sso provisioning failed");
  }
  // With a map configured this runs even when no group matched, and the empty list then clears the
  // memberships. With no map, memberships are left as they are.
  if (!cfg.group_team_map.empty()) {
    auto assigned =
        co_await assign_teams_from_groups(state.teams, user->user.id, std::move(user->team_names));
    if (!assigned) {
      log()->error("oidc team assignment failed: {}", assigned.error().to_string());
      co_return OidcAnswer::text(500, "sso team assignment failed");
    }
  }
  co_return co_await mint_session_and_redirect(state, user->user.id, secure);
}

// The state is held by reference across suspension, so the caller must keep it alive until the
// coroutine ends; oidc_callback does so by awaiting it directly.
asio::awaitable<OidcAnswer> mint_session_and_redirect(const OidcState& state, std::int64_t user_id,
                                                      bool secure) {
  const std::int64_t max_age = state.config.load()->auth.session_ttl_secs;
  auto session = co_await state.sessions.create(user_id);
  if (!session) {
    log()->error("oidc session create: {}", session.error().to_string());
    co_return OidcAnswer::text(500, "session failed");
  }
  OidcAnswer a;
  a.status = 302;
  // Lax lets the cookie travel with the redirect to "/" that ends a navigation begun at the
  // provider's site, where Strict could withhold it. The session id is signed before it leaves the
  // server.
  a.headers.emplace_back("Set-Cookie", auth::cookie::session_set_cookie(
                                           auth::cookie::sign(session->id, *state.session_secret),
                                           max_age, secure, auth::cookie::SameSite::kLax));
  a.headers.emplace_back("Location", "/");
  co_return a;
}

}  // namespace quillbeck::oidc
