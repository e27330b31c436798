#pragma once
// The client side of one OpenID Connect provider, built anew for every sign-in request:
// discovery (OpenID Connect Discovery 1.0) and the key set, the authorization URL of the
// authorization code flow with PKCE, and the token request with HTTP Basic client
// authentication (RFC 6749, section 2.3.1).
//
// Every request goes through an HTTP client that never follows redirects: a 3xx answer is a
// failed request. Answers are read up to kMaxProviderBody bytes and must be JSON; nothing the
// provider sends is trusted beyond that. A ProviderClient is a plain value; the functions are
// safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/schema.hpp"
#include "core/result.hpp"
#include "http/client.hpp"
#include "oidc/flow_store.hpp"
#include "oidc/id_token.hpp"
#include "oidc/jwk.hpp"

namespace quillbeck::oidc {

// The largest discovery document, key set or token answer read.
inline constexpr std::size_t kMaxProviderBody = 1024 * 1024;

struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::optional<std::string> token_endpoint;
  std::string jwks_uri;
  std::vector<std::string> id_token_signing_alg_values_supported;
};

struct ProviderClient {
  ProviderMetadata metadata;
  JwkSet keys;
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;

  // The verifier of this provider's ID tokens.
  IdTokenVerifier verifier(const core::Clock& clock) const;
};

// A client for the provider: the HTTP client's defaults, with redirects never followed.
[[nodiscard]] core::Result<http::Client, http::ClientError> http_client(
    http::asio::any_io_executor executor);

// Discovery and key set of `cfg.issuer_url`; the document's issuer must equal it exactly.
http::Task<core::Result<ProviderClient, std::string>> build_client(const config::OidcCfg& cfg,
                                                                   http::Client client);

// The scopes requested: "openid" first, then the pieces of `scopes` split at Unicode white
// space, in order, without pieces that are exactly "openid".
std::vector<std::string> requested_scopes(std::string_view scopes);

// The authorization URL: the provider's authorization endpoint with response_type, client_id,
// redirect_uri, scope, state, nonce, code_challenge and code_challenge_method=S256.
std::string authorization_url(const ProviderClient& provider, std::string_view scopes,
                              const FlowSecrets& secrets);

struct TokenResponse {
  std::optional<IdToken> id_token;  // split and read, not yet verified
};

// Reads the token endpoint's answer body: a JSON object with text members "access_token" and
// "token_type", and an "id_token" (text or null) that is split and read when given.
[[nodiscard]] core::Result<TokenResponse, std::string> read_token_response(std::string_view body);

// The authorization code grant with the PKCE verifier. Fails on a transport error, a status
// other than 200, a Content-Type that does not begin with "application/json" (where present),
// a body that is empty or not a token response, or an ID token that cannot be read. The
// provider must have a token endpoint (the caller checks).
http::Task<core::Result<TokenResponse, std::string>> exchange_code(const ProviderClient& provider,
                                                                   http::Client client,
                                                                   std::string code,
                                                                   std::string pkce_verifier);

}  // namespace quillbeck::oidc
