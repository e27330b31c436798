#pragma once
// The ID token of an OpenID Connect sign-in: its claims as the panel reads them, and the
// verification a confidential client does (OpenID Connect Core 1.0, section 3.1.3.7): signature,
// issuer, audience, expiry without leeway and nonce. "iat", "auth_time" and "azp" are not
// checked. Pure functions, safe from any thread.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"
#include "oidc/jwk.hpp"
#include "oidc/jws.hpp"

namespace quillbeck::oidc {

struct IdTokenClaims {
  std::string iss;
  std::vector<std::string> aud;  // a single audience is a list of one
  core::UtcTime exp;
  std::optional<std::string> nonce;
  std::optional<std::string> email;
  // "email_verified" given as false (or the text "false", as some providers write it).
  bool email_unverified = false;
  std::vector<std::string> groups;  // empty without a "groups" claim
};

struct IdToken {
  CompactJws jws;
  IdTokenClaims claims;
};

// Splits the token and reads its claims: "iss" (text), "aud" (text or list of texts) and "exp"
// (number) are required; "nonce" and "email" are texts and "groups" a list of texts where given
// (null counts as absent). Anything else is not read.
[[nodiscard]] core::Result<IdToken, std::string> parse_id_token(std::string_view text);

// What the verifier needs of the provider client.
struct IdTokenVerifier {
  std::string issuer;  // of the discovery document
  std::string client_id;
  std::string client_secret;              // the key of HMAC-signed tokens
  std::vector<std::string> allowed_algs;  // id_token_signing_alg_values_supported
  JwkSet keys;
  const core::Clock* clock = &core::SystemClock::instance();
};

// The verified claims, or the reason the token is refused.
[[nodiscard]] core::Result<IdTokenClaims, std::string> validate_id_token(
    const IdToken& token, const IdTokenVerifier& verifier, std::string_view expected_nonce);

}  // namespace quillbeck::oidc
