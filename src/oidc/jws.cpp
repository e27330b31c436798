/*
 * Splits a compact JWS into decoded parts and checks its signature. parse_compact_jws keeps the
 * received header and payload text as the signing input, because the signature covers those exact
 * characters and not the parsed JSON. verify_jws then goes through the header, the allowed list
 * and the kAlgs table in that order; HMAC tokens go to verify_hmac with the secret, others to
 * verify_with_key with the keys that key_fits lets through. Until verify_jws returns Ok, the
 * claims of a parsed token are unproven.
 */
#include "oidc/jws.hpp"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "oidc/json_read.hpp"

namespace quillbeck::oidc {
namespace {

// Decides where the key comes from, which key type fits, and whether the signature needs PSS
// padding or conversion to DER.
enum class Family { kRsaPkcs1, kRsaPss, kEcdsa, kHmac };

struct AlgInfo {
  std::string_view name;
  Family family;
  // Held as a function so that the table can be constexpr; the digest is fetched at the time of
  // use.
  const EVP_MD* (*md)();
  std::string_view curve;  // EC only
  std::size_t coord = 0;   // EC coordinate size in bytes
};

// The only algorithms that can verify: one missing here is refused even if the provider lists it.
// Names match by exact case.
constexpr std::array<AlgInfo, 11> kAlgs = {{
    {"RS256", Family::kRsaPkcs1, &EVP_sha256, "", 0},
    {"RS384", Family::kRsaPkcs1, &EVP_sha384, "", 0},
    {"RS512", Family::kRsaPkcs1, &EVP_sha512, "", 0},
    {"PS256", Family::kRsaPss, &EVP_sha256, "", 0},
    {"PS384", Family::kRsaPss, &EVP_sha384, "", 0},
    {"PS512", Family::kRsaPss, &EVP_sha512, "", 0},
    {"ES256", Family::kEcdsa, &EVP_sha256, "P-256", 32},
    {"ES384", Family::kEcdsa, &EVP_sha384, "P-384", 48},
    {"HS256", Family::kHmac, &EVP_sha256, "", 0},
    {"HS384", Family::kHmac, &EVP_sha384, "", 0},
    {"HS512", Family::kHmac, &EVP_sha512, "", 0},
}};

// The result points into the static table and stays valid; null means the name is unknown.
const AlgInfo* find_alg(std::string_view name) {
  for (const auto& a : kAlgs) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// `what` names the token part in the error text, as in "payload is not a JSON object".
core::Result<nlohmann::json, std::string> decode_object(std::string_view part, const char* what) {
  auto bytes = core::base64url_decode(part);
  if (!bytes) return core::Err(std::string(what) + " is not base64url");
  auto doc = parse_provider_json(*bytes);
  if (!doc) return core::Err(std::string(what) + " is not JSON: " + doc.error());
  if (!doc->is_object()) return core::Err(std::string(what) + " is not a JSON object");
  return std::move(*doc);
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The DER form of a raw r‖s signature of `coord`-byte halves.
std::optional<std::string> ecdsa_der(std::string_view raw, std::size_t coord) {
  // An ES256 signature is exactly 64 bytes, r in the first 32 and s in the last 32. A signature
  // that arrives in DER form normally has another length and ends here.
  if (raw.size() != 2 * coord) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(coord), nullptr);
  BIGNUM* s = BN_bin2bn(p + coord, static_cast<int>(coord), nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes over r and s only when it succeeds, so this branch still owns both and
  // frees them; the free functions accept null.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  // Frees r and s too, which now belong to sig.
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool verify_with_key(const AlgInfo& alg, EVP_PKEY* key, std::string_view input,
                     std::string_view signature) {
  // Declared outside the branch because `signature` becomes a view into it and is read at the end
  // of the function.
  std::string der;
  if (alg.family == Family::kEcdsa) {
    auto d = ecdsa_der(signature, alg.coord);
    if (!d) return false;
    der = std::move(*d);
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, alg.md(), nullptr, key) != 1) return false;
  // Without this an RSA key verifies with PKCS#1 v1.5 padding, which is what the RS algorithms
  // need. The salt must be as long as the digest, 32 bytes for PS256.
  if (alg.family == Family::kRsaPss &&
      (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return false;
  }
  // The call gives 1 for a match, 0 for a mismatch and possibly a negative value for an error, so
  // the result must be compared with 1 and not used as a truth value.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                          input.size()) == 1;
}

bool verify_hmac(const AlgInfo& alg, std::string_view secret, std::string_view input,
                 std::string_view signature) {
  // HMAC also works with an empty key, and anybody could compute that code, so a client without a
  // secret accepts no HMAC token.
  if (secret.empty()) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(alg.md(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
           &len) == nullptr) {
    return false;
  }
  // Only the first `len` bytes of the buffer are filled, 32 for HS256, so the view is cut to that
  // length.
  return core::constant_time_equal(std::string_view(reinterpret_cast<const char*>(mac), len),
                                   signature);
}

// A token without "kid" leaves the choice open and several keys may fit. A token with one excludes
// keys that have no "kid", since an empty optional equals no value.
bool key_fits(const Jwk& k, const AlgInfo& alg, const std::optional<std::string>& kid) {
  if (kid && k.kid != kid) return false;
  if (k.use && *k.use != "sig") return false;
  if (k.alg && *k.alg != alg.name) return false;
  // Ties the curve to the algorithm: ES256 never runs with a P-384 key, although both are of type
  // "EC".
  if (alg.family == Family::kEcdsa) return k.kty == "EC" && k.crv == alg.curve;
  return k.kty == "RSA";
}

core::Result<void, std::string> check_header(const nlohmann::json& header) {
  if (auto typ = header.find("typ"); typ != header.end()) {
    if (!typ->is_string() ||
        !(core::ascii_iequals(typ->get_ref<const std::string&>(), "JWT") ||
          core::ascii_iequals(typ->get_ref<const std::string&>(), "application/jwt"))) {
      return core::Err(std::string("token type is not JWT"));
    }
  }
  // "crit" lists extensions the receiver must understand. None is handled here, so its mere
  // presence refuses the token, whatever it lists.
  if (header.contains("crit")) return core::Err(std::string("unsupported critical header"));
  return core::Ok{};
}

}  // namespace

core::Result<CompactJws, std::string> parse_compact_jws(std::string_view token) {
  const auto d1 = token.find('.');
  // Without a first dot d2 takes over npos, so the next test covers tokens with no dot and with
  // one.
  const auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return core::Err(std::string("not a compact JWS"));
  if (token.find('.', d2 + 1) != std::string_view::npos) {
    return core::Err(std::string("encrypted or malformed token: more than three parts"));
  }
  CompactJws jws;
  auto header = decode_object(token.substr(0, d1), "header");
  if (!header) return core::Err(std::move(header).error());
  jws.header = std::move(*header);
  if (jws.header.contains("enc"))
    return core::Err(std::string("encrypted tokens are not accepted"));
  auto alg = jws.header.find("alg");
  if (alg == jws.header.end() || !alg->is_string()) {
    return core::Err(std::string("header has no `alg`"));
  }
  jws.alg = alg->get<std::string>();
  // For "a.b.c" d1 is 1 and d2 is 3: the payload is the 1 character from position 2, the signature
  // starts at 4, and the signing input is "a.b".
  auto claims = decode_object(token.substr(d1 + 1, d2 - d1 - 1), "payload");
  if (!claims) return core::Err(std::move(claims).error());
  jws.claims = std::move(*claims);
  auto sig = core::base64url_decode(token.substr(d2 + 1));
  if (!sig) return core::Err(std::string("signature is not base64url"));
  jws.signature = std::move(*sig);
  jws.signing_input = std::string(token.substr(0, d2));
  return jws;
}

core::Result<void, std::string> verify_jws(const CompactJws& jws, const JwkSet& keys,
                                           const std::vector<std::string>& allowed_algs,
                                           std::string_view hmac_secret) {
  if (auto h = check_header(jws.header); !h) return h;
  if (jws.alg == "none") return core::Err(std::string("unsigned tokens are not accepted"));
  // The token names its own algorithm, so the name must be on the provider's list before it
  // selects a check.
  if (std::find(allowed_algs.begin(), allowed_algs.end(), jws.alg) == allowed_algs.end()) {
    return core::Err("signing algorithm " + core::debug_quoted(jws.alg) +
                     " is not allowed by the provider");
  }
  const AlgInfo* alg = find_alg(jws.alg);
  if (alg == nullptr)
    return core::Err("unsupported signing algorithm " + core::debug_quoted(jws.alg));
  // Branches on the family before any key is looked at, so key material from the provider's set
  // never serves as an HMAC secret.
  if (alg->family == Family::kHmac) {
    if (verify_hmac(*alg, hmac_secret, jws.signing_input, jws.signature)) return core::Ok{};
    return core::Err(std::string("signature verification failed"));
  }
  std::optional<std::string> kid;
  if (auto k = jws.header.find("kid"); k != jws.header.end()) {
    if (!k->is_string()) return core::Err(std::string("header `kid` is not a string"));
    kid = k->get<std::string>();
  }
  bool any_key = false;
  std::string last_error;
  // A key that cannot be built or does not verify is passed over, because without a "kid", or with
  // one used twice, a later key may still match. If none does, the error of the last fitting key
  // is reported.
  for (const Jwk& k : keys.keys) {
    if (!key_fits(k, *alg, kid)) continue;
    any_key = true;
    auto pkey = to_public_key(k);
    if (!pkey) {
      last_error = pkey.error();
      continue;
    }
    if (verify_with_key(*alg, pkey->get(), jws.signing_input, jws.signature)) return core::Ok{};
    last_error = "signature verification failed";
  }
  if (!any_key) {
    return core::Err("no key of the provider fits " + jws.alg +
                     (kid ? " with kid " + core::debug_quoted(*kid) : std::string()));
  }
  return core::Err(std::move(last_error));
}

}  // namespace quillbeck::oidc
