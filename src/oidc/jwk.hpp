#pragma once
// The provider's key set (RFC 7517) as the ID-token check needs it: public RSA and elliptic-curve
// keys with their identifiers and restrictions.
//
// parse_jwk_set refuses a document that is not a key set or whose keys have missing or
// ill-encoded members; keys of a type it does not know are kept and never chosen. Whether the
// material makes a usable key (a modulus, a point on the curve) is checked only when a key is
// turned into an OpenSSL key for a verification. Pure functions, safe from any thread.
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace quillbeck::oidc {

struct Jwk {
  std::string kty;  // "RSA", "EC", or another type that is never used
  std::optional<std::string> kid;
  std::optional<std::string> alg;
  std::optional<std::string> use;
  std::optional<std::string> crv;  // EC only
  std::string n, e;                // RSA modulus and exponent, big-endian bytes
  std::string x, y;                // EC point coordinates, big-endian bytes
};

struct JwkSet {
  std::vector<Jwk> keys;
};

// Reads {"keys": [...]}; the error names what is wrong ("keys[1]: missing member `n`").
[[nodiscard]] core::Result<JwkSet, std::string> parse_jwk_set(const nlohmann::json& doc);

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const;
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The OpenSSL public key of an RSA or EC (P-256, P-384) key, checked for consistency (an EC
// point must lie on its curve).
[[nodiscard]] core::Result<EvpPkeyPtr, std::string> to_public_key(const Jwk& key);

}  // namespace quillbeck::oidc
