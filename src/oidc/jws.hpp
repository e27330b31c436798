#pragma once
// A signed JWT in compact form (RFC 7515, RFC 7519): split and decoded, then its signature
// checked against the provider's keys or, for the HMAC algorithms, against the client secret.
//
// Supported algorithms: RS256/384/512, PS256/384/512, ES256/384 (the raw r‖s signature of
// RFC 7518 is turned into DER for OpenSSL) and HS256/384/512. "none" is never accepted. Pure
// functions, safe from any thread.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "oidc/jwk.hpp"

namespace quillbeck::oidc {

struct CompactJws {
  nlohmann::json header;      // an object
  nlohmann::json claims;      // an object
  std::string alg;            // the header's "alg"
  std::string signing_input;  // "<header>.<payload>" as received
  std::string signature;      // decoded bytes
};

// Splits and decodes a compact JWS whose header and payload are JSON objects; an encrypted
// token (five parts, or a header with "enc") is refused.
[[nodiscard]] core::Result<CompactJws, std::string> parse_compact_jws(std::string_view token);

// Checks the header ("typ", where present, names a JWT; no "crit") and the signature: `alg` must
// be among `allowed_algs` and never "none"; an HMAC algorithm is keyed with `hmac_secret` (an
// empty secret verifies nothing); any other is checked with the keys of `keys` that fit it: its
// type and curve, a "use" of "sig" and an "alg" equal to the token's where those are given, and
// the token's "kid" where it has one.
[[nodiscard]] core::Result<void, std::string> verify_jws(
    const CompactJws& jws, const JwkSet& keys, const std::vector<std::string>& allowed_algs,
    std::string_view hmac_secret);

}  // namespace quillbeck::oidc
